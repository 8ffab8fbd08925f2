import { describe, expect, it } from 'vitest';
import { hasConnectionPassword, withoutConnectionPassword } from './connectionPassword';

describe('the password a connection string carries', () => {
  // text, then what is left once its password is out (the same text when it carries none)
  it.each([
    ['postgresql://app:pw@db/app', 'postgresql://app@db/app'],
    ['mysql://root:s3cr%40t@db:3306/shop?ssl-mode=REQUIRED', 'mysql://root@db:3306/shop?ssl-mode=REQUIRED'],
    ['redis://:pw@cache:6379/0', 'redis://cache:6379/0'],
    ['rediss://default:pw@cache:6380', 'rediss://default@cache:6380'],
    ['postgresql://app:pa@ss/w:rd@db/app', 'postgresql://app@db/app'],
    ['postgresql://db/app?user=app&password=pw&sslmode=require', 'postgresql://db/app?user=app&sslmode=require'],
    ['postgresql://db/app?PASSWORD=pw#frag', 'postgresql://db/app#frag'],
    ['Server=db;User Id=sa;Password=S3cret!;', 'Server=db;User Id=sa;'],
    ['Server=db;Database=app;User ID=sa;pwd=x', 'Server=db;Database=app;User ID=sa;'],
    ['Password=x;Server=db', 'Server=db'],
    ['Server=db; PassWord = "a;b""c" ;Encrypt=yes', 'Server=db;Encrypt=yes'],
    ["Server=db;Pwd='it''s;ok';Encrypt=yes", 'Server=db;Encrypt=yes'],
    ['Driver={ODBC Driver 18};Server=db;PWD={p;w}}d};UID=sa', 'Driver={ODBC Driver 18};Server=db;UID=sa'],
    // No password: the text stays as it is.
    ['postgresql://app@db:5432/app', 'postgresql://app@db:5432/app'],
    ['postgresql://app:@db/app', 'postgresql://app:@db/app'],
    ['postgresql://db:5432/app?sslmode=require', 'postgresql://db:5432/app?sslmode=require'],
    ['redis://cache:6379', 'redis://cache:6379'],
    ['Server=db;User Id=sa;Integrated Security=true;', 'Server=db;User Id=sa;Integrated Security=true;'],
    ['Server=db;PasswordPolicy=x;NoPwd=1', 'Server=db;PasswordPolicy=x;NoPwd=1'],
    ['IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJH', 'IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJH'],
    ['', ''],
  ])('%s', (text, without) => {
    expect(withoutConnectionPassword(text)).toBe(without);
    expect(hasConnectionPassword(text)).toBe(without !== text);
  });
});
