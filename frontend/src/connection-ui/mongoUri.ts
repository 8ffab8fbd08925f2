// MongoDB connection URIs to and from the fields of the MongoDB form.

import { LOOPBACK_HOST } from './loopback';

export const STANDARD_SCHEME = 'mongodb://';
export const SRV_SCHEME = 'mongodb+srv://';

export interface MongoUriFields {
  scheme: string;
  hosts: string;
  username: string;
  password: string;
  authSource: string;
  authMechanism: string;
  replicaSet: string;
  tls: boolean;
  tlsAllowInvalid: boolean;
  database: string;
}

export const DEFAULT_HOSTS = `${LOOPBACK_HOST}:27017`;

export const defaultMongoFields: Readonly<MongoUriFields> = Object.freeze({
  scheme: STANDARD_SCHEME,
  hosts: DEFAULT_HOSTS,
  username: '',
  password: '',
  authSource: 'admin',
  authMechanism: 'Default',
  replicaSet: '',
  tls: false,
  tlsAllowInvalid: false,
  database: '',
});

/** Where the part after the scheme begins; a text without a known scheme is read whole. */
export function bodyStart(text: string): number {
  if (text.startsWith(SRV_SCHEME)) return SRV_SCHEME.length;
  if (text.slice(0, STANDARD_SCHEME.length).toLowerCase() === STANDARD_SCHEME) return STANDARD_SCHEME.length;
  return 0;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** URI component encoding; a lone surrogate, which has no UTF-8 form, is written as U+FFFD. */
function encode(text: string): string {
  return encodeURIComponent(text.replace(LONE_SURROGATE, '\uFFFD'));
}

// libmongoc refuses any other authSource for these mechanisms, so the form's
// default "admin" names no choice for them.
const EXTERNAL_ONLY = new Set(['GSSAPI', 'MONGODB-X509']);

/**
 * Where the server is asked to log in when a URI names no authSource, as
 * libmongoc decides it: GSSAPI and X.509 at $external, else the URI's database
 * when it names one, else admin ($external for PLAIN).
 */
export function implicitAuthSource(mechanism: string, database: string): string {
  const name = mechanism.toUpperCase();
  if (EXTERNAL_ONLY.has(name)) return '$external';
  if (database !== '') return database;
  return name === 'PLAIN' ? '$external' : 'admin';
}

/** The authSource the URI must carry for the fields, or null when the server would take it anyway. */
function authSourceOption(fields: MongoUriFields): string | null {
  const source = fields.authSource === '' ? 'admin' : fields.authSource;
  if (source === 'admin' && EXTERNAL_ONLY.has(fields.authMechanism.toUpperCase())) return null;
  return source === implicitAuthSource(fields.authMechanism, fields.database) ? null : source;
}

/** The URI's fields; an empty record when the user name, password or database cannot be decoded. */
export function parseMongoUri(text: string): Partial<MongoUriFields> {
  const srv = text.startsWith(SRV_SCHEME);
  const body = text.slice(bodyStart(text));

  const at = body.lastIndexOf('@');
  const userInfo = at >= 0 ? body.slice(0, at) : '';
  const hostPart = at >= 0 ? body.slice(at + 1) : body;

  const colon = userInfo.indexOf(':');
  const rawUser = colon >= 0 ? userInfo.slice(0, colon) : userInfo;
  const rawPassword = colon >= 0 ? userInfo.slice(colon + 1) : '';

  const question = hostPart.indexOf('?');
  const optionText = question >= 0 ? hostPart.slice(question + 1) : '';
  const beforeOptions = question >= 0 ? hostPart.slice(0, question) : hostPart;
  const slash = beforeOptions.indexOf('/');
  const hosts = slash >= 0 ? beforeOptions.slice(0, slash) : beforeOptions;
  const rawDatabase = slash >= 0 ? beforeOptions.slice(slash + 1) : '';

  let username: string;
  let password: string;
  let database: string;
  try {
    username = decodeURIComponent(rawUser);
    password = decodeURIComponent(rawPassword);
    database = decodeURIComponent(rawDatabase);
  } catch {
    return {};
  }

  // The leading "&" keeps a "?" at the start of the option text from being taken as a prefix.
  const options = new URLSearchParams(`&${optionText}`);
  const authMechanism = options.get('authMechanism');
  return {
    scheme: srv ? SRV_SCHEME : STANDARD_SCHEME,
    hosts: hosts === '' ? DEFAULT_HOSTS : hosts,
    username,
    password,
    authSource: options.get('authSource') ?? implicitAuthSource(authMechanism ?? '', database),
    authMechanism: authMechanism ?? 'Default',
    replicaSet: options.get('replicaSet') ?? '',
    tls: options.get('tls') === 'true' || options.get('ssl') === 'true' || srv,
    tlsAllowInvalid:
      options.get('tlsAllowInvalidCertificates') === 'true' || options.get('tlsInsecure') === 'true',
    database,
  };
}

export function buildMongoUri(fields: MongoUriFields): string {
  let uri = fields.scheme;
  if (fields.username !== '') {
    // libmongoc refuses any password with X.509, an empty one too ("user:@").
    const x509 = fields.password === '' && fields.authMechanism.toUpperCase() === 'MONGODB-X509';
    uri += x509 ? `${encode(fields.username)}@` : `${encode(fields.username)}:${encode(fields.password)}@`;
  }
  uri += fields.hosts === '' ? DEFAULT_HOSTS : fields.hosts;
  if (fields.database !== '') uri += `/${encode(fields.database)}`;

  const options: string[] = [];
  const authSource = authSourceOption(fields);
  if (authSource !== null) options.push(`authSource=${encode(authSource)}`);
  if (fields.authMechanism !== '' && fields.authMechanism !== 'Default') {
    options.push(`authMechanism=${fields.authMechanism}`);
  }
  if (fields.replicaSet !== '') options.push(`replicaSet=${encode(fields.replicaSet)}`);
  // The SRV scheme implies TLS.
  if (fields.tls && fields.scheme !== SRV_SCHEME) {
    options.push('tls=true');
    if (fields.tlsAllowInvalid) options.push('tlsAllowInvalidCertificates=true');
  }
  // libmongoc refuses options that follow the hosts without a "/".
  if (options.length > 0) uri += `${fields.database === '' ? '/' : ''}?${options.join('&')}`;
  return uri;
}
