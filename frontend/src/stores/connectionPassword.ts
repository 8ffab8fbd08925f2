// Finds the password a connection string carries, in the two forms users paste:
// a URI ("scheme://user:password@host/db?password=…") and a key=value list
// ("Server=db;User Id=sa;Password=…;"). A false alarm only moves a harmless
// string to the credential store; a miss writes a password to disk, so the
// reading leans towards finding one.

const URI_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const PASSWORD_KEYS = new Set(['password', 'pwd']);

const isPasswordKey = (key: string) => PASSWORD_KEYS.has(key.trim().toLowerCase());

/** The URI without a password in its user information or its query. */
function uriWithoutPassword(uri: string): string {
  const start = uri.indexOf('://') + 3;
  let out = uri;
  // A password may hold an unencoded "@", so the user information runs to the last one.
  const at = out.lastIndexOf('@');
  let rest = start;
  if (at >= start) {
    const colon = out.indexOf(':', start);
    if (colon >= 0 && colon < at - 1) {
      const user = out.slice(start, colon);
      out = out.slice(0, start) + (user === '' ? '' : `${user}@`) + out.slice(at + 1);
      rest = start + (user === '' ? 0 : user.length + 1);
    } else {
      rest = at + 1;
    }
  }
  const query = out.indexOf('?', rest);
  if (query < 0) return out;
  const hash = out.indexOf('#', query);
  const end = hash < 0 ? out.length : hash;
  const params = out.slice(query + 1, end).split('&');
  const kept = params.filter((p) => !isPasswordKey(p.split('=', 1)[0] ?? ''));
  if (kept.length === params.length) return out;
  return out.slice(0, kept.length ? query + 1 : query) + kept.join('&') + out.slice(end);
}

/** Where the value starting at `from` ends: a quoted or braced value runs to its closing mark. */
function valueEnd(text: string, from: number): number {
  let i = from;
  while (i < text.length && (text[i] === ' ' || text[i] === '\t')) i++;
  const open = text[i];
  const close = open === '"' || open === "'" ? open : open === '{' ? '}' : null;
  if (close) {
    i++;
    while (i < text.length) {
      if (text[i] === close) {
        // A doubled closing mark stands for itself.
        if (text[i + 1] === close) i += 2;
        else break;
      } else {
        i++;
      }
    }
  }
  const semicolon = text.indexOf(';', i);
  return semicolon < 0 ? text.length : semicolon;
}

/** The key=value list without its Password= and Pwd= pairs. */
function pairsWithoutPassword(text: string): string {
  let out = '';
  let at = 0;
  while (at < text.length) {
    const semicolon = text.indexOf(';', at);
    const equals = text.indexOf('=', at);
    let end: number;
    let secret = false;
    if (equals < 0 || (semicolon >= 0 && semicolon < equals)) {
      end = semicolon < 0 ? text.length : semicolon;
    } else {
      end = valueEnd(text, equals + 1);
      secret = isPasswordKey(text.slice(at, equals));
    }
    const next = end < text.length ? end + 1 : end;
    if (!secret) out += text.slice(at, next);
    at = next;
  }
  return out;
}

/** The connection string with every password it carries taken out. */
export function withoutConnectionPassword(text: string): string {
  return URI_SCHEME.test(text) ? uriWithoutPassword(text) : pairsWithoutPassword(text);
}

/** Whether the connection string carries a password. */
export function hasConnectionPassword(text: string): boolean {
  return withoutConnectionPassword(text) !== text;
}
