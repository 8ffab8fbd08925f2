import { describe, expect, it } from 'vitest';
import { listUriText, maskUri } from './uriMask';

describe('masking credentials of a URI', () => {
  it.each<[string, string, string]>([
    ['user and password', 'mongodb://admin:secret@db:27017', 'mongodb://***:***@db:27017'],
    ['a user without a password', 'mongodb://admin@db:27017', 'mongodb://admin@db:27017'],
    ['an empty password', 'mongodb://admin:@db', 'mongodb://admin:@db'],
    ['no credentials', 'mongodb://db:27017/app?tls=true', 'mongodb://db:27017/app?tls=true'],
    ['an empty user name with a password', 'mongodb://:secret@db', 'mongodb://***:***@db'],
    ['a password holding "@"', 'mongodb://u:p@ss@w0rd@db/app', 'mongodb://***:***@db/app'],
    ['a password holding "@" and ":"', 'mongodb+srv://u:a@b:c@cluster0.example.net', 'mongodb+srv://***:***@cluster0.example.net'],
    ['an "@" in an option ends the credentials, as the codec reads it',
      'mongodb://u:pw@h/db?appName=x@y', 'mongodb://***:***@y'],
    ['a text without "//"', 'u:secret@db:27017', '***:***@db:27017'],
    ['"//" after the credentials', 'u:secret@db//x', '***:***@db//x'],
  ])('%s', (_name, uri, shown) => {
    expect(maskUri(uri)).toBe(shown);
    expect(maskUri(uri)).not.toMatch(/secret|p@ss|w0rd|a@b/);
  });
});

describe('the URI of a connection-list row', () => {
  const a = (n: number) => 'a'.repeat(n);
  it.each<[string, string, string]>([
    ['48 characters whole', `mongodb://${a(38)}`, `mongodb://${a(38)}`],
    ['49 characters cut with an ellipsis', `mongodb://${a(39)}`, `mongodb://${a(38)}\u2026`],
    // 50 characters whose credentials mask to a 44-character text.
    ['the ellipsis follows the masked length', `mongodb://user:pass1234@${a(26)}`, `mongodb://***:***@${a(26)}`],
    ['masked before it is cut', `mongodb://u:${a(60)}@h`, 'mongodb://***:***@h'],
  ])('%s', (_name, uri, shown) => {
    expect(listUriText(uri)).toBe(shown);
  });
});
