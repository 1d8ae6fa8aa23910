import { describe, expect, test } from 'vitest';
import { ageText, durationSeconds } from '../stale.js';

describe('stale servers', () => {
  test.each([
    ['30s', 30],
    ['1m30s', 90],
    ['1.5s', 1.5],
    ['500ms', 0.5],
    ['12h0m0s', 43200],
    ['', Number.NaN],
    ['soon', Number.NaN],
  ])('duration %j is %d s', (text, seconds) => {
    expect(durationSeconds(text)).toBe(seconds);
  });

  test.each([
    [0, '0s'],
    [59.9, '59s'],
    [303, '5m 3s'],
    [7500, '2h 5m'],
    [273600, '3d 4h'],
  ])('age of %d s reads %s', (seconds, text) => {
    expect(ageText(seconds)).toBe(text);
  });
});
