import { describe, expect, test } from 'vitest';
import { effectiveHealth, healthCounts, healthOrder, loadFlag, saveFlag, summaryText } from '../health.js';

const entry = (name, state, severities = []) => ({
  name,
  state,
  since: null,
  problems: severities.map((severity) => ({ kind: 'x', severity, text: '', value: 0 })),
});

describe('server health on the page', () => {
  test('a server the page sees overdue is stale before the daemon says so; a down one stays down', () => {
    const fine = entry('a', 'healthy');
    expect(effectiveHealth('a', fine, undefined)).toBe(fine);
    const stale = effectiveHealth('a', entry('a', 'problems', ['warning']), '2m 5s');
    expect(stale.state).toBe('stale');
    expect(stale.problems.map((p) => p.text)).toEqual(['no new data for 2m 5s', '']);
    expect(effectiveHealth('b', entry('b', 'down', ['critical']), '1m 0s').state).toBe('down');
    expect(effectiveHealth('c', undefined, undefined)).toEqual(entry('c', 'pending'));
  });

  test('down, stale, then the most critical and the most problems first, then by name', () => {
    const list = [
      entry('fine', 'healthy'),
      entry('warn2', 'problems', ['warning', 'warning']),
      entry('wait', 'pending'),
      entry('crit', 'problems', ['critical']),
      entry('old', 'stale', ['critical']),
      entry('zdown', 'down', ['critical']),
      entry('adown', 'down', ['critical']),
      entry('warn1', 'problems', ['warning']),
    ];
    expect(list.sort(healthOrder).map((e) => e.name)).toEqual([
      'adown',
      'zdown',
      'old',
      'crit',
      'warn2',
      'warn1',
      'wait',
      'fine',
    ]);
    expect(summaryText(healthCounts(list))).toBe('2 down · 1 stale · 3 with problems');
  });

  test('a stored flag survives a failing storage', () => {
    const store = new Map();
    const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
    expect(loadFlag(storage, 'k', false)).toBe(false);
    saveFlag(storage, 'k', true);
    expect(loadFlag(storage, 'k', false)).toBe(true);
    const broken = {
      getItem: () => {
        throw new Error('blocked');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(loadFlag(broken, 'k', true)).toBe(true);
    expect(() => saveFlag(broken, 'k', true)).not.toThrow();
  });
});
