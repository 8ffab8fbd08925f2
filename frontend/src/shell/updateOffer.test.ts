import { LosslessNumber } from 'lossless-json';
import { describe, expect, it, vi } from 'vitest';
import type { UpdateOffer } from '../stores/plugins';
import type { JsonValue } from '../stores/types';
import { failureText, findUpdate, formatUpdateDate, isMandatory, progressAfter } from './updateOffer';

const handle = (over: Partial<UpdateOffer> = {}): UpdateOffer => ({
  rid: 1,
  currentVersion: '1.9.0',
  version: '2.0.0',
  date: '2025-03-05T12:00:00Z',
  body: 'Notes',
  rawJson: { version: '2.0.0' },
  ...over,
});

describe('whether an update is mandatory', () => {
  it.each<[string, JsonValue | undefined, boolean]>([
    ['true', { mandatory: true }, true],
    ['missing', { version: '2.0.0' }, false],
    ['false', { mandatory: false }, false],
    ['the text "true"', { mandatory: 'true' }, false],
    ['the number 1', { mandatory: 1 }, false],
    ['a lossless number', { mandatory: new LosslessNumber('1') }, false],
    ['a nested true', { platforms: { mandatory: true } }, false],
    ['no manifest', undefined, false],
    ['a null manifest', null, false],
    ['an array manifest', [true], false],
  ])('%s', (_name, raw, expected) => {
    expect(isMandatory(raw)).toBe(expected);
  });
});

describe('the check', () => {
  it('never asks the update server from an MSIX package', async () => {
    const check = vi.fn(async () => handle());
    expect(await findUpdate({ isPackagedMsix: async () => true, check })).toBeNull();
    expect(check).not.toHaveBeenCalled();
  });

  it('ends with no offer when no newer version is offered', async () => {
    expect(await findUpdate({ isPackagedMsix: async () => false, check: async () => null })).toBeNull();
  });

  it('reads version, date, notes and the manifest\'s own mandatory member', async () => {
    const offered = handle({ rawJson: { version: '2.0.0', mandatory: true } });
    const found = await findUpdate({ isPackagedMsix: async () => false, check: async () => offered });
    expect(found?.handle).toBe(offered);
    expect(found?.info).toEqual({ version: '2.0.0', date: '2025-03-05T12:00:00Z', body: 'Notes', mandatory: true });
  });

  it('reads a missing date and missing notes as empty texts', async () => {
    const offered = handle({ date: null, body: null, rawJson: null });
    const found = await findUpdate({ isPackagedMsix: async () => false, check: async () => offered });
    expect(found?.info).toEqual({ version: '2.0.0', date: '', body: '', mandatory: false });
  });

  it('passes a failure on to the caller', async () => {
    await expect(
      findUpdate({ isPackagedMsix: async () => false, check: () => Promise.reject('unreachable') }),
    ).rejects.toBe('unreachable');
  });
});

describe('download progress', () => {
  const run = (events: JsonValue[], start = 50) => events.reduce<number>(progressAfter, start);
  const piece = { event: 'Progress', data: { chunkLength: 4096 } };

  it.each<[string, JsonValue[], number]>([
    ['Started resets to 0', [{ event: 'Started', data: { contentLength: 10 } }], 0],
    ['each piece adds one, whatever its size', [{ event: 'Started' }, piece, piece, piece], 3],
    ['Finished sets 100', [{ event: 'Started' }, piece, { event: 'Finished' }], 100],
    ['an unknown event changes nothing', [{ event: 'Paused' }, 'Progress', null], 50],
  ])('%s', (_name, events, expected) => {
    expect(run(events)).toBe(expected);
  });

  it('counts 250 pieces up to 99 and waits there until Finished', () => {
    const seen: number[] = [];
    let progress = progressAfter(0, { event: 'Started' });
    for (let i = 0; i < 250; i++) {
      progress = progressAfter(progress, piece);
      seen.push(progress);
    }
    expect(seen.slice(0, 3)).toEqual([1, 2, 3]);
    expect(seen[98]).toBe(99);
    expect(seen.slice(98).every((p) => p === 99)).toBe(true);
    expect(progressAfter(progress, { event: 'Finished' })).toBe(100);
  });
});

describe('the text of a failed update', () => {
  it.each<[string, unknown, string]>([
    ['an error object gives its message', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['a plain text from the shell', 'the update was not installed: bad signature', 'Falha ao instalar atualização'],
    ['any other value', { code: 1 }, 'Falha ao instalar atualização'],
  ])('%s', (_name, error, expected) => {
    expect(failureText(error)).toBe(expected);
  });
});

describe('the publication date', () => {
  it.each<[string, string, string]>([
    ['a day without a leading zero and the month in full', '2025-03-05T12:00:00Z', '5 de março de 2025'],
    ['the local day, not the day in UTC', '2025-03-01T01:30:00Z', '28 de fevereiro de 2025'],
    ['an offset of the text is honoured', '2025-12-31T23:30:00-05:00', '1 de janeiro de 2026'],
    ['a text that is no date stays as it came', 'next week', 'next week'],
  ])('%s', (_name, text, expected) => {
    expect(formatUpdateDate(text, 'America/Sao_Paulo')).toBe(expected);
  });
});
