// The MongoDB panel's state and its conversion into the profile record.

import type { ConnectionConfig } from '../stores/types';
import { LOOPBACK_HOST } from './loopback';
import { buildMongoUri, DEFAULT_HOSTS, defaultMongoFields, parseMongoUri, type MongoUriFields } from './mongoUri';

export type MongoMode = 'uri' | 'form';

export interface MongoPanelState {
  mode: MongoMode;
  fields: MongoUriFields;
}

const MONGO_PORT = 27017;

export const defaultPanel = (): MongoPanelState => ({ mode: 'form', fields: { ...defaultMongoFields } });

/** The panel as the dialog opens it for a profile (or for none). */
export function initialPanel(profile: ConnectionConfig | undefined): MongoPanelState {
  if (!profile || profile.driver !== 'mongodb') return defaultPanel();
  const uri = (profile.connectionString ?? '').trim();
  if (uri !== '') return { mode: 'uri', fields: { ...defaultMongoFields, ...parseMongoUri(uri) } };
  return {
    mode: 'form',
    fields: {
      ...defaultMongoFields,
      hosts: `${profile.host === '' ? LOOPBACK_HOST : profile.host}:${profile.port === 0 ? MONGO_PORT : profile.port}`,
      username: profile.username,
      password: profile.password,
      database: profile.database ?? '',
    },
  };
}

/** Host and port of the first entry of a host list. */
export function firstHost(hosts: string): { host: string; port: number } {
  const entry = hosts.split(',')[0] ?? '';
  const colon = entry.indexOf(':');
  const host = colon >= 0 ? entry.slice(0, colon) : entry;
  const rest = colon >= 0 ? entry.slice(colon + 1) : '';
  const portText = rest.split(':')[0] ?? '';
  const digits = /^\d+/.exec(portText)?.[0];
  const port = digits === undefined ? 0 : Number.parseInt(digits, 10);
  return { host: host === '' ? LOOPBACK_HOST : host, port: port === 0 ? MONGO_PORT : port };
}

/** `database` of the record: an emptied field leaves no database behind. */
function withDatabase(record: ConnectionConfig, database: string): ConnectionConfig {
  const out = { ...record };
  if (database === '') delete out.database;
  else out.database = database;
  return out;
}

/** The profile record that is tested and saved while MongoDB is chosen. */
export function mongoConfig(form: ConnectionConfig, panel: MongoPanelState): ConnectionConfig {
  if (panel.mode === 'uri') {
    const uri = (form.connectionString ?? '').trim();
    const parsed = parseMongoUri(uri);
    const record: ConnectionConfig = {
      ...form,
      ...firstHost(parsed.hosts ?? DEFAULT_HOSTS),
      username: parsed.username ?? '',
      password: parsed.password ?? '',
      connectionString: uri,
    };
    // A URI that cannot be read says nothing about the database; the form's stays.
    return parsed.database === undefined ? record : withDatabase(record, parsed.database);
  }
  const record: ConnectionConfig = {
    ...form,
    ...firstHost(panel.fields.hosts),
    username: panel.fields.username,
    password: panel.fields.password,
    connectionString: buildMongoUri(panel.fields),
  };
  return withDatabase(record, panel.fields.database);
}

/** "Connection String": the URI built from the fields replaces the text. */
export function switchToUri(form: ConnectionConfig, panel: MongoPanelState): [ConnectionConfig, MongoPanelState] {
  return [{ ...form, connectionString: buildMongoUri(panel.fields) }, { ...panel, mode: 'uri' }];
}

/** "Fill In Fields": the stored URI is read over the current fields. */
export function switchToForm(form: ConnectionConfig, panel: MongoPanelState): MongoPanelState {
  const uri = (form.connectionString ?? '').trim();
  const fields = uri === '' ? panel.fields : { ...panel.fields, ...parseMongoUri(uri) };
  return { mode: 'form', fields };
}

/** What the copy buttons copy. */
export function copyText(form: ConnectionConfig, panel: MongoPanelState): string {
  return panel.mode === 'uri' ? (form.connectionString ?? '') : buildMongoUri(panel.fields);
}
