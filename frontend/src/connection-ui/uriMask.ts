// Connection URIs as the screen shows them: credentials hidden.

import { bodyStart } from './mongoUri';

export const MASKED_CREDENTIALS = '***:***';
export const LIST_URI_LENGTH = 48;

/**
 * Hides the user name and password: everything between "//" and the last "@",
 * which is where the URI codec ends the credentials. A URI without a password is
 * left as it is; a text without "//" is masked from where the codec reads it.
 */
export function maskUri(text: string): string {
  const end = text.lastIndexOf('@');
  if (end < 0) return text;
  const slashes = text.indexOf('//');
  const start = slashes >= 0 && slashes + 2 <= end ? slashes + 2 : bodyStart(text);
  if (start > end) return text;
  const colon = text.slice(start, end).indexOf(':');
  if (colon < 0 || start + colon + 1 === end) return text;
  return `${text.slice(0, start)}${MASKED_CREDENTIALS}${text.slice(end)}`;
}

/** The masked URI cut for a row of the connection list. */
export function listUriText(text: string): string {
  const chars = [...maskUri(text)];
  if (chars.length <= LIST_URI_LENGTH) return chars.join('');
  return `${chars.slice(0, LIST_URI_LENGTH).join('')}\u2026`;
}
