import { describe, expect, test } from 'vitest';
import { formatTime } from '../../lib/format.js';
import ConfigurationPage from '../ConfigurationPage.vue';
import OverviewPage from '../OverviewPage.vue';
import ProgressPage from '../ProgressPage.vue';
import SystemPage from '../SystemPage.vue';
import WALActivityPage from '../WALActivityPage.vue';
import { render, textOf } from './render.js';

const fetched = '2026-03-01T10:00:00Z';
const bes = {
  system_bes: 6,
  delta_system_bes: 0,
  client_bes_idling: 1,
  delta_client_bes_idling: 0,
  client_bes_idling_in_tx: 0,
  delta_client_bes_idling_in_tx: 0,
  client_bes_running: 3,
  delta_client_bes_running: 3,
  client_bes_blocked: 0,
  delta_client_bes_blocked: 0,
  client_bes_other: 0,
  delta_client_bes_other: 0,
  txns_open: '',
};
const snapshot = (name, extra = {}) => ({
  server_name: name,
  fetched_at: fetched,
  next_at: fetched,
  bes,
  tps: 12,
  vacuum_count: -1,
  delta_vacuum_count: 0,
  wal_file_count: 5,
  delta_wal_file_count: 1,
  wal_arch_enabled: false,
  ready_wal_file_count: 0,
  delta_ready_wal_file_count: 0,
  wsrs: null,
  subscribers: null,
  ...extra,
});
const rowsOf = (html) =>
  html
    .split('<tr')
    .slice(1)
    .filter((r) => !r.includes('<th'));
const cellsOf = (row) => row.split(/<td/).slice(1);

describe('Overview rows', () => {
  test('placeholder, error and snapshot rows', async () => {
    const servers = [
      { server_name: 'wait' },
      { server_name: 'down', fetched_at: fetched, next_at: fetched, error: 'connection refused\nreally' },
      snapshot('up'),
    ];
    const html = await render(OverviewPage, {}, { overviewServers: servers });
    const [wait, down, up] = rowsOf(html);

    expect(cellsOf(wait)).toHaveLength(2);
    expect(wait).toMatch(/colspan="8"/);
    expect(wait).toMatch(/role="status"/);
    expect(textOf(wait)).toContain('Fetching...');

    expect(cellsOf(down)).toHaveLength(3);
    expect(down).toMatch(/colspan="7" class="red error-cell" title="connection refused\nreally"/);
    expect(textOf(cellsOf(down)[2])).toContain(formatTime(fetched));

    // Server, Running, Blocked, TPS, Vacuums, Total, Ready, Replication, Last Updated.
    const cells = cellsOf(up).map((c) => textOf('<td' + c).trim());
    expect(cells.slice(0, 7)).toEqual(['up', '3 (▲ +3)', '0', '12', '?', '5 (▲ +1)', '']);
    expect(cells[8]).toBe(formatTime(fetched));
  });

  test('a stale server shows the age of its data under its time; the others do not', async () => {
    const servers = [snapshot('late'), snapshot('up')];
    const html = await render(OverviewPage, {}, { overviewServers: servers, data: { stale: { late: '5m 3s' } } });
    const [late, up] = rowsOf(html).map((r) => cellsOf(r).at(-1));
    expect(late).toMatch(/class="[^"]*\bstale\b/);
    expect(textOf('<td' + late).trim()).toBe(`${formatTime(fetched)}\nstale, 5m 3s old`);
    expect(up).not.toMatch(/stale/);
  });
});

describe('WAL Activity rows', () => {
  test('archiving disabled spans the six archiving columns; enabled shows the counters', async () => {
    const servers = [
      snapshot('off', { wal_file_size: 1610612736, delta_wal_file_size: 16777216 }),
      snapshot('on', {
        wal_arch_enabled: true,
        wal_file_size: 0,
        delta_wal_file_size: 0,
        ready_wal_file_count: 0,
        wal_archived_count: 40,
        delta_wal_archived_count: 2,
        wal_archival_rate: 0.25,
        wal_failed_count: 0,
        delta_wal_failed_count: 0,
        wal_last_archived: fetched,
        wal_last_failed: '',
      }),
    ];
    const [off, on] = rowsOf(await render(WALActivityPage, {}, { validServers: servers }));
    expect(textOf(off)).toContain('1.5 GiB (▲ +16 MiB) ');
    expect(off).toMatch(
      /<td[^>]* colspan="6"[^>]* class="muted dbl-l disabled"[^>]*> \( wal archiving disabled \) <\/td>/,
    );
    const cells = cellsOf(on).map((c) => textOf('<td' + c).trim());
    expect(cells.slice(3, 9)).toEqual(['0', '40 (▲ +2)', '0.3', '0', formatTime(fetched), '']);
  });
});

describe('Progress rows', () => {
  test('two operations of one server: name and Last Updated on the first row only', async () => {
    const op = (db) => ({
      started_at: fetched,
      user: 'u',
      db,
      command: 'VACUUM (DISABLE_PAGE_SKIPPING) public.measurements;',
      phase: 'scanning heap',
      table: 't',
      waiting_for: '',
      status: 'a\nb',
    });
    const servers = [snapshot('p', { progress: [op('one'), op('two')] }), snapshot('none')];
    const rows = rowsOf(await render(ProgressPage, {}, { validServers: servers }));
    expect(rows).toHaveLength(2);
    const [first, second] = rows.map((r) => cellsOf(r).map((c) => textOf('<td' + c).trim()));
    expect(first[0]).toBe('p');
    expect(first[3]).toBe('one');
    // The command may wrap inside its long words, but reads as it is.
    expect(first[4]).toBe('VACUUM (DISABLE_PAGE_SKIPPING) public.measurements;');
    expect(rows[0].replace(/<!--[\s\S]*?-->/g, '')).toContain(
      '>VACUUM (DISABLE_<wbr>PAGE_<wbr>SKIPPING) public.<wbr>measurements;<',
    );
    expect(first[9]).toBe(formatTime(fetched));
    expect(second[0]).toBe('');
    expect(second[3]).toBe('two');
    expect(second[9]).toBe('');
  });
});

describe('System rows', () => {
  test('transaction IDs are grouped and an empty reload time is an invalid date', async () => {
    const servers = [
      snapshot('s', {
        version: '16.4',
        started_at: fetched,
        reloaded_at: '',
        xid_oldest: ' 4294967295 ',
        xid_next: '-1',
        xid_range: '1234567',
        xid_oldest_db: 'postgres',
      }),
    ];
    const [row] = rowsOf(await render(SystemPage, {}, { validServers: servers }));
    const cells = cellsOf(row).map((c) => textOf('<td' + c).trim());
    expect(cells.slice(1, 8)).toEqual([
      '16.4',
      formatTime(fetched),
      'invalid date',
      '4,294,967,295',
      '',
      '1,234,567',
      'postgres',
    ]);
  });
});

describe('Configuration rows', () => {
  test('every configured server, tags joined, none when null', async () => {
    const cfginfo = {
      servers: [
        { name: 'a', tags: ['prod', 'eu'], refresh: '30s', connect_timeout: '1m0s', query_timeout: '10s' },
        { name: 'b', tags: null, refresh: '5s', connect_timeout: '1m0s', query_timeout: '10s' },
      ],
    };
    const rows = rowsOf(await render(ConfigurationPage, {}, { data: { info: { cfginfo } } }));
    expect(rows.map((r) => cellsOf(r).map((c) => textOf('<td' + c).trim()))).toEqual([
      ['a', 'prod eu', '30s', '1m0s', '10s'],
      ['b', '', '5s', '1m0s', '10s'],
    ]);
  });
});
