import { describe, expect, test } from 'vitest';
import { formatTime } from '../format.js';
import { lineText, primarySlotActive, publisherSlotActive, replicationLines } from '../replication.js';

const W = '\u26A0\uFE0E';
const lines = (snapshot) => replicationLines(snapshot).map((l) => ({ text: lineText(l), red: l.red === true }));

describe('replication indicator', () => {
  const replayed = '2026-03-01T10:00:00Z';

  test.each([
    [
      'a streaming standby',
      { standby: { receiver_status: 'streaming', sender: 'db1:5432', last_txn_time: replayed } },
      [{ text: ` P\u2798 src=db1:5432 until=${formatTime(replayed)}`, red: false }],
    ],
    [
      'a standby whose receiver stopped, paused',
      { standby: { paused: true, receiver_status: 'stopping', sender: 'db1:5432', last_txn_time: '' } },
      [
        { text: `${W} wal replay paused`, red: true },
        { text: ` P${W} src=db1:5432 state=stopping`, red: true },
      ],
    ],
    [
      'a standby without a receiver, never replayed',
      { standby: { receiver_status: '', last_txn_time: '' } },
      [{ text: 'recovery: until=?', red: false }],
    ],
    ['a primary with nothing attached', { primary: { lsn: '0/1' }, wsrs: [], subscribers: [] }, []],
    ['a server without primary ignores its lists', { wsrs: [{ ws: { state: 'x' } }] }, []],
  ])('%s', (_, snapshot, expected) => {
    expect(lines(snapshot)).toEqual(expected);
  });

  test('a primary: senders, then slots needing attention, then subscriptions', () => {
    const snapshot = {
      primary: { lsn: '0/3000060' },
      wsrs: [
        { ws: { state: 'streaming', client: '10.0.0.2', write_lag: '0', logical: false } },
        {
          ws: { state: 'streaming', client: '', write_lag: '', logical: true },
          rs: { name: 'sub1', logical: true, active: true, wal_status: 'reserved' },
        },
        { ws: { state: 'catchup', client: '10.0.0.3', logical: false } },
        { rs: { name: 'old', logical: false, active: false, wal_status: '', inactive_since: '2h3m' } },
        { rs: { name: 'lost1', logical: true, active: true, wal_status: 'lost', inactive_since: '' } },
      ],
      subscribers: [{ name: 'mysub', sync_errors: 0, apply_errors: 3 }],
    };
    expect(lines(snapshot)).toEqual([
      { text: ' P\u279A dest=10.0.0.2  writelag=0', red: false },
      { text: ' L\u279A dest=(unix)  sub=sub1', red: false },
      { text: 'P\u279A 10.0.0.3 catchup', red: true },
      { text: `P${W} slot=old inactive  since=2h3m`, red: true },
      { text: `L${W} slot=lost1 lost `, red: true },
      { text: ' L\u2798 sub=mysub syncerrs=0 applyerrs=3', red: false },
    ]);
    const pieces = replicationLines(snapshot);
    expect(pieces[0].pieces.at(-1)).toMatchObject({ text: '0', muted: true });
    expect(pieces[1].pieces.at(-1)).toMatchObject({ text: 'sub1', mono: true });
    expect(pieces[5].pieces.filter((p) => p.muted).map((p) => p.text)).toEqual(['0']);
  });
});

describe('slot use text', () => {
  test.each([
    [{ active: true, inactive_since: '5m' }, 'yes', 'yes'],
    [{ active: false, inactive_since: '0' }, 'no', 'no since 0'],
    [{ active: false, inactive_since: '' }, 'no', 'no since '],
    [{ active: false, inactive_since: '1h2m' }, 'no since 1h2m', 'no since 1h2m'],
  ])('%j: primary %j, publisher %j', (rs, primary, publisher) => {
    expect(primarySlotActive(rs)).toBe(primary);
    expect(publisherSlotActive(rs)).toBe(publisher);
  });
});
