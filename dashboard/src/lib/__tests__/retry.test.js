import { expect, test } from 'vitest';
import { retryDelay } from '../retry.js';

test.each([
  [0, 1000],
  [1, 2000],
  [3, 8000],
  [4, 15000],
  [20, 15000],
])('retry %d waits %d ms', (attempt, ms) => {
  expect(retryDelay(attempt)).toBe(ms);
});
