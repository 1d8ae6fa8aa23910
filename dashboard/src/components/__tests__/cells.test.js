import { describe, expect, test } from 'vitest';
import { formatBytes, formatBytesChange } from '../../lib/format.js';
import CountCell from '../CountCell.vue';
import ExpanderCell from '../ExpanderCell.vue';
import { render, textOf } from './render.js';

describe('count cells', () => {
  test.each([
    ['an increase', { value: 5, delta: 3 }, '5 (▲ +3) '],
    ['a decrease', { value: 5, delta: -2 }, '5 (▼ -2) '],
    ['no change', { value: 5, delta: 0 }, '5'],
    ['-1 where undetermined values are marked', { value: -1, delta: 0, unknown: true }, '?'],
    ['-1 elsewhere', { value: -1, delta: 0 }, '-1'],
    [
      'a size that grew',
      { value: 1610612736, delta: 16777216, format: formatBytes, deltaFormat: formatBytesChange },
      '1.5 GiB (▲ +16 MiB) ',
    ],
    [
      'a size that shrank',
      { value: 1048576, delta: -16777216, format: formatBytes, deltaFormat: formatBytesChange },
      '1 MiB (▼ -16 MiB) ',
    ],
  ])('%s', async (_, props, text) => {
    expect(textOf(await render(CountCell, props))).toBe(text);
    expect(textOf(await render(CountCell, { ...props, rollover: true }))).toBe(text);
  });

  test('zero is muted only where the column asks for it', async () => {
    expect(await render(CountCell, { value: 0, mutedZero: true })).toMatch(/<td class="muted"/);
    expect(await render(CountCell, { value: 0 })).not.toMatch(/muted/);
    expect(await render(CountCell, { value: 2, mutedZero: true })).not.toMatch(/muted/);
  });
});

describe('expander cell', () => {
  const snapshot = (blocked, delta = 0) => ({
    server_name: 'db1',
    bes: { client_bes_blocked: blocked, delta_client_bes_blocked: delta },
  });
  const cell = (snap, pressed = false) =>
    render(ExpanderCell, { snapshot: snap, property: 'client_bes_blocked', pressed });

  test('zero is muted, without a button', async () => {
    const html = await cell(snapshot(0));
    expect(html).toMatch(/<td class="(muted expander|expander muted)"/);
    expect(html).not.toMatch(/<button/);
  });

  test('a positive count makes the cell red with a button, pressed while its panel is open', async () => {
    const closed = await cell(snapshot(2, 2));
    expect(closed).toMatch(/class="expander red"/);
    expect(textOf(closed)).toContain('2 (▲ +2) ');
    expect(closed).toMatch(/<button[^>]*aria-pressed="false"/);
    expect(closed).toMatch(/aria-label="Queries blocked waiting for locks on db1"/);
    expect(await cell(snapshot(2), true)).toMatch(/<button[^>]*class="active btn[^"]*"[^>]*aria-pressed="true"/);
  });

  test('-1 reads "?" without a button, and a missing member counts as -1', async () => {
    for (const snap of [snapshot(-1), { server_name: 'db1', bes: {} }]) {
      const html = await cell(snap);
      expect(textOf(html).trim()).toBe('?');
      expect(html).not.toMatch(/<button/);
    }
  });
});
