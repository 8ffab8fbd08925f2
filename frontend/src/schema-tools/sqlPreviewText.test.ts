import { describe, expect, it } from 'vitest';
import { keywordSegments, lineTone } from './sqlPreviewText';

describe('preview tones', () => {
  it.each([
    ['ALTER TABLE "t" DROP COLUMN "a";', 'drop'],
    ['  add column `b` INT NULL,', 'add'],
    ["EXEC sp_rename 'd.dbo.t.a', 'b', 'COLUMN';", 'change'],
    ['ALTER TABLE "t" ALTER COLUMN "c" DROP NOT NULL;', 'change'],
    ['  RENAME COLUMN `a` TO `b`,', 'change'],
    ['ALTER TABLE [d].[dbo].[t] ADD [n] INT NULL;', 'neutral'],
    ['ALTER TABLE `d`.`t`', 'neutral'],
  ])('%s is %s', (line, tone) => {
    expect(lineTone(line)).toBe(tone);
  });
});

describe('preview keywords', () => {
  const marked = (line: string) =>
    keywordSegments(line)
      .map((s) => (s.keyword ? `[${s.text}]` : s.text))
      .join('');

  it.each([
    ['ALTER TABLE "t" ALTER COLUMN "c" SET NOT NULL;', '[ALTER TABLE] "t" [ALTER COLUMN] "c" [SET NOT NULL];'],
    ['alter table "t" add column "to" int not null default 0;', '[alter table] "t" [add column] "[to]" int [not null] [default] 0;'],
    ['ALTER TABLE "t" ALTER COLUMN "x" TYPE text;', '[ALTER TABLE] "t" [ALTER COLUMN] "x" [TYPE] text;'],
    ["EXEC sp_rename 'a', 'b';", "[EXEC] [sp_rename] 'a', 'b';"],
    ['"nullable" "tonull" NULL', '"nullable" "tonull" [NULL]'],
  ])('%s', (line, text) => {
    expect(marked(line)).toBe(text);
  });
});
