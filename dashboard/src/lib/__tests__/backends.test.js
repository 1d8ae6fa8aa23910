import { describe, expect, test } from 'vitest';
import { blockedRows, lockText } from '../backends.js';

describe('blocked backends table', () => {
  const holder = (pid, query = 'LOCK t') => ({
    pid,
    usename: 'u',
    datname: 'd',
    appname: 'a',
    query,
    lock_mode: 'AccessExclusiveLock',
  });
  const blocked = {
    pid: 7,
    usename: 'app',
    datname: 'shop',
    appname: 'web',
    query: 'x'.repeat(101),
    lock_type: 'relation',
    lock_mode: 'AccessShareLock',
    relation: 'public.t',
    since: '8s',
    waiting_for: [holder(3), holder(4, 'SELECT 1')],
  };

  test('a backend waiting for two others gives two rows, the second with only the six cells of the holder', () => {
    const rows = blockedRows('db1', [blocked]);
    expect(rows.map((r) => r.key)).toEqual(['db1/0:7/0:3', 'db1/0:7/1:4']);
    expect(rows[0].blocked).toEqual([
      7,
      'app',
      'shop',
      'web',
      'x'.repeat(100) + '...',
      'AccessShareLock on relation (public.t)',
      '8s',
    ]);
    expect(rows[0].waiting).toEqual([3, 'u', 'd', 'a', 'LOCK t', 'AccessExclusiveLock']);
    expect(rows[1].blocked).toBeNull();
    expect(rows[1].waiting).toHaveLength(6);
  });

  test('keys stay unique when one holder holds two locks the backend waits for', () => {
    const twice = { ...blocked, waiting_for: [holder(3), holder(3)] };
    const keys = blockedRows('db1', [twice, { ...twice, pid: 8 }]).map((r) => r.key);
    expect(new Set(keys).size).toBe(4);
  });

  test.each([
    [null, []],
    [[], []],
    [[{ ...blocked, waiting_for: [] }], []],
  ])('a list of %j gives no rows', (list, expected) => {
    expect(blockedRows('db1', list)).toEqual(expected);
  });

  test.each([
    [{ lock_mode: 'ShareLock', lock_type: 'transactionid', relation: '' }, 'ShareLock on transactionid'],
    [{ lock_mode: 'RowExclusiveLock', lock_type: '', relation: 'public.t' }, 'RowExclusiveLock (public.t)'],
    [{ lock_mode: 'AccessShareLock', lock_type: 'relation', relation: 's.t' }, 'AccessShareLock on relation (s.t)'],
  ])('lock text of %j', (b, expected) => {
    expect(lockText(b)).toBe(expected);
  });
});
