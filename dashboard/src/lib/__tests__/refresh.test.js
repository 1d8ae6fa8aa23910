import { describe, expect, test } from 'vitest';
import { isNewer, nextRefresh, secondsUntil } from '../refresh.js';

const t = (s) => new Date(Date.UTC(2026, 0, 1, 0, 0, s));

describe('next refresh', () => {
  test.each([
    ['none yet: the snapshot sets it', null, t(40), t(10), t(40)],
    ['an earlier snapshot time replaces it', t(30), t(20), t(10), t(20)],
    ['a later one does not', t(30), t(40), t(10), t(30)],
    ['a passed one is replaced even by a later time', t(30), t(50), t(35), t(50)],
  ])('%s', (_, current, candidate, now, expected) => {
    expect(nextRefresh(current, candidate, now)).toEqual(expected);
  });

  test.each([
    [null, 0, -1],
    [t(12), t(5).getTime(), 7],
    [t(12), t(5).getTime() + 1, 6],
    [t(12), t(12).getTime(), 0],
    [t(12), t(12).getTime() + 1, -1],
  ])('seconds until %j at %j: %j', (nextAt, now, expected) => {
    expect(secondsUntil(nextAt, now)).toBe(expected);
  });
});

describe('newer snapshots', () => {
  const at = (s) => `2026-01-01T00:00:${String(s).padStart(2, '0')}Z`;

  test.each([
    ['no data yet', { server_name: 'a' }, at(5), true],
    ['a later time', { fetched_at: at(5) }, at(6), true],
    ['the same time', { fetched_at: at(5) }, at(5), false],
    ['an earlier time', { fetched_at: at(5) }, at(4), false],
    ['no time', { fetched_at: at(5) }, undefined, false],
  ])('replacing %s', (_, current, fetched, expected) => {
    expect(isNewer({ fetched_at: fetched }, current)).toBe(expected);
  });
});
