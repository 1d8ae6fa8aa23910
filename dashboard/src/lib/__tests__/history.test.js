import { describe, expect, test } from 'vitest';
import { appendColumns, serverColumns } from '../history.js';
import { chartData } from '../serverCharts.js';
import { appendSnapshot, durationSeconds, snapshotLag, trendColumns } from '../trends.js';
import { serverFromHash, serverHash } from '../pages.js';

const cols = (t, ...series) => ({ names: series.map((_, i) => `s${i}`), data: [t, ...series] });

describe('appendColumns', () => {
  test('takes the reply from its first bucket on, and keeps the window', () => {
    const got = appendColumns(cols([10, 20], [1, 2]), cols([20, 30, 40], [5, 3, null]), 20);
    expect(got.data).toEqual([
      [20, 30, 40],
      [5, 3, null],
    ]);
  });
  test('leaves the columns alone for an empty reply', () => {
    const before = cols([10], [1]);
    expect(appendColumns(before, { names: [], data: [[]] })).toBe(before);
    expect(appendColumns(before, cols([], []))).toBe(before);
  });
  test('takes the reply whole when its series differ', () => {
    const more = { names: ['x'], data: [[5], [1]] };
    expect(appendColumns(cols([1], [1]), more)).toBe(more);
  });
});

test('serverColumns refuses a reply whose columns do not match its series', () => {
  expect(serverColumns({ series: [{ name: 'a' }, { name: 'b' }], data: [[1], [2]] }).names).toEqual([]);
  expect(serverColumns({ series: [{ name: 'a' }], data: [[1], [2]] }).names).toEqual(['a']);
  expect(serverColumns(null).data).toEqual([[]]);
});

test('a summed line has a point only where every part has one', () => {
  const chart = { lines: [{ series: 'commits' }, { sum: ['commits', 'rollbacks'] }, { series: 'absent' }] };
  const columns = {
    names: ['commits', 'rollbacks'],
    data: [
      [1, 2, 3],
      [5, null, 2],
      [1, 1, 1],
    ],
  };
  expect(chartData(chart, columns)).toEqual([
    [1, 2, 3],
    [5, null, 2],
    [6, null, 3],
    [null, null, null],
  ]);
});

describe('the trends page', () => {
  test('takes each server of the fleet reply over the shared time column', () => {
    const reply = {
      series: [{ name: 'replication_lag' }, { name: 'transactions' }],
      time: [1, 2],
      servers: [
        {
          name: 'a',
          data: [
            [0, 0.5],
            [3, null],
          ],
        },
      ],
    };
    expect(trendColumns(reply).get('a')).toEqual([
      [1, 2],
      [3, null],
      [null, null],
      [0, 0.5],
    ]);
  });
  test.each([
    ['1m2.5s', 62.5],
    ['350ms', 0.35],
    ['2h3m', 7380],
    ['', null],
    ['soon', null],
  ])('reads the duration text %j', (text, seconds) => {
    if (seconds === null) expect(durationSeconds(text)).toBeNull();
    else expect(durationSeconds(text)).toBeCloseTo(seconds, 9);
  });
  test.each([
    [
      'a primary: its largest standby lag',
      { wsrs: [{ ws: { replay_lag: '2s' } }, { ws: { replay_lag: '5.5s' } }] },
      5.5,
    ],
    ['a primary whose standbys are idle', { wsrs: [{ ws: { replay_lag: '' } }] }, 0],
    ['a server without standbys', { wsrs: [] }, null],
    ['a primary with a slot and no sender', { wsrs: [{ rs: { name: 's' } }] }, null],
    [
      'a standby behind',
      {
        fetched_at: '2027-01-01T00:00:30Z',
        standby: { received_lsn: '0/20', replayed_lsn: '0/10', last_txn_time: '2027-01-01T00:00:02Z' },
      },
      28,
    ],
    ['a standby caught up', { standby: { received_lsn: '0/20', replayed_lsn: '0/20', last_txn_time: 'x' } }, 0],
  ])('the lag of %s', (_, snapshot, lag) => {
    expect(snapshotLag(snapshot)).toBe(lag);
  });
  test('a snapshot adds its point once, a failed one none', () => {
    const s = { fetched_at: '2027-01-01T00:00:10Z', tps: 7, bes: { client_bes_running: 2 }, wsrs: [] };
    const once = appendSnapshot([[], [], [], []], s, 3600);
    expect(once).toEqual([[1798761610], [7], [2], [null]]);
    expect(appendSnapshot(once, s, 3600)).toBe(once);
    expect(appendSnapshot(once, { ...s, fetched_at: '2027-01-01T00:00:20Z', error: 'down' }, 3600)).toBe(once);
  });
});

test.each([
  ['#server/primary', 'primary'],
  [serverHash('a b/ü'), 'a b/ü'],
  ['#server/%E0%A4%A', null],
  ['#other', null],
  ['', null],
])('the address %j names the server %j', (hash, name) => {
  expect(serverFromHash(hash)).toBe(name);
});
