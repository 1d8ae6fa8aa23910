import { describe, expect, test } from 'vitest';
import { overviewServers, serverColumnWidth, validServers } from '../servers.js';

describe('server lists', () => {
  const info = { names: ['a', 'b', 'c', 'd'], tags: { prod: ['a', 'c', 'd'], eu: ['b'] } };
  const servers = [
    { server_name: 'a', fetched_at: 'x' },
    { server_name: 'b', fetched_at: 'x' },
    { server_name: 'c', fetched_at: 'x', error: 'connection refused' },
    { server_name: 'd' },
  ];
  const names = (list) => list.map((s) => s.server_name);

  test.each([
    ['all servers', '', ['a', 'b'], ['a', 'b', 'c', 'd']],
    ['a tag', 'prod', ['a'], ['a', 'c', 'd']],
    ['another tag', 'eu', ['b'], ['b']],
    ['a tag that is gone', 'gone', [], []],
    ['a name that is no tag but an object member', 'constructor', [], []],
  ])('%s', (_, tag, valid, overview) => {
    expect(names(validServers(servers, info, tag))).toEqual(valid);
    expect(names(overviewServers(servers, info, tag))).toEqual(overview);
  });

  test('without an info reply a tag matches nothing', () => {
    expect(validServers(servers, {}, 'prod')).toEqual([]);
    expect(overviewServers(servers, {}, '')).toBe(servers);
  });
});

describe('server column width', () => {
  test.each([
    ['no names yet: room for six characters', undefined, '4rem'],
    ['short names get the same', ['a', 'bb'], '4rem'],
    ['the longest name decides', ['a', 'x'.repeat(14)], '8rem'],
    ['past 18 characters names take two lines', ['x'.repeat(40)], '10rem'],
    ['on a wide screen past 32', ['x'.repeat(40)], '17rem', 32],
  ])('%s', (_, names, width, most) => {
    expect(serverColumnWidth(names, most)).toBe(width);
  });
});
