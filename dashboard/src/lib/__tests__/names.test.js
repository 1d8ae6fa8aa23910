import { describe, expect, test } from 'vitest';
import { fitName, nameParts } from '../names.js';

describe('nameParts', () => {
  test.each([
    ['a name without joints stays whole', 'primary', ['primary']],
    ['after each underscore, hyphen and dot', 'lost_standby-eu.west', ['lost_', 'standby-', 'eu.', 'west']],
    ['a run of joints stays with the word before it', 'a__b', ['a__', 'b']],
    ['a name that begins with a joint keeps it', '_spare', ['_spare']],
    ['nothing', '', ['']],
  ])('%s', (_, text, parts) => {
    expect(nameParts(text)).toEqual(parts);
    expect(nameParts(text).join('')).toBe(text);
  });
});

describe('fitName', () => {
  test.each([
    ['a name that fits stays on one line', 'primary_eu', 18, { lines: ['primary_eu'], cut: false }],
    [
      'a longer one breaks between words, each line as full as it can be',
      'primary_eu_west_production',
      18,
      { lines: ['primary_eu_west_', 'production'], cut: false },
    ],
    ['a line exactly full', 'abcdef_ghijkl', 7, { lines: ['abcdef_', 'ghijkl'], cut: false }],
    [
      'a word longer than a line is cut with an ellipsis on its line',
      'audit_bigledgerentriesbymonth_view',
      18,
      { lines: ['audit_', 'bigledgerentriesb…'], cut: true },
    ],
    [
      'a name of more lines is cut at the end of the last',
      'restricted_monitoring_role_on_warehouse',
      18,
      { lines: ['restricted_', 'monitoring_role_o…'], cut: true },
    ],
    ['a first word too long for a line', 'x'.repeat(30), 18, { lines: ['x'.repeat(17) + '…'], cut: true }],
    ['one line at most', 'alpha_beta', 6, { lines: ['alpha…'], cut: true }, 1],
  ])('%s', (_, text, columns, fitted, lines = 2) => {
    const got = fitName(text, columns, lines);
    expect(got).toEqual(fitted);
    for (const l of got.lines) expect(l.length).toBeLessThanOrEqual(columns);
    // A name not cut loses nothing.
    if (!got.cut) expect(got.lines.join('')).toBe(text);
  });
});
