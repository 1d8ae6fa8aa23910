import { describe, expect, test } from 'vitest';
import {
  formatBytes,
  formatBytesChange,
  formatNumber,
  formatTime,
  formatXid,
  nb,
  shortQuery,
  timeParts,
  wrapParts,
} from '../format.js';

describe('formatTime', () => {
  // Local time is what the page shows; build the expectations in local time too.
  const local = new Date(2026, 8, 12, 16, 3, 21);
  test.each([
    ['a date in the afternoon', local, '2026-09-12 4:03:21 PM'],
    ['its RFC 3339 text', local.toISOString(), '2026-09-12 4:03:21 PM'],
    ['midnight', new Date(2026, 0, 2, 0, 5, 9), '2026-01-02 12:05:09 AM'],
    ['noon', new Date(2026, 0, 2, 12, 0, 0), '2026-01-02 12:00:00 PM'],
    ['just before noon', new Date(2026, 0, 2, 11, 59, 59), '2026-01-02 11:59:59 AM'],
    ['an empty text', '', 'invalid date'],
    ['a text that is no date', 'yesterday-ish', 'invalid date'],
    ['nothing', undefined, 'invalid date'],
    ['null', null, 'invalid date'],
  ])('%s', (_, value, expected) => {
    expect(formatTime(value)).toBe(expected);
  });
});

describe('formatNumber', () => {
  test.each([
    [0.25, '0.3'],
    [2.25, '2.3'],
    [3, '3'],
    [0.04, '0'],
    [0, '0'],
    [-1.5, '-1.5'],
    [-1, '-1'],
    [12345.5, '12345.5'],
  ])('%s gives %s', (value, expected) => {
    expect(formatNumber(value)).toBe(expected);
  });
});

describe('formatBytes', () => {
  test.each([
    [0, '0'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1 KiB'],
    [1536, '1.5 KiB'],
    [1048576, '1 MiB'],
    [16777216, '16 MiB'],
    [1610612736, '1.5 GiB'],
    ['1536', '1.5 KiB'],
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    ['lots', ''],
  ])('%s gives %j', (value, expected) => {
    expect(formatBytes(value)).toBe(expected);
  });

  test('a shrinking size keeps its amount in the change indicator', () => {
    expect(formatBytesChange(16777216)).toBe('16 MiB');
    expect(formatBytesChange(-16777216)).toBe('-16 MiB');
  });
});

describe('formatXid', () => {
  test.each([
    ['1234567', '1,234,567'],
    ['123', '123'],
    ['1234', '1,234'],
    ['123456', '123,456'],
    [' 4294967295 ', '4,294,967,295'],
    ['-1', ''],
    ['', ''],
    ['   ', ''],
    ['-42', ''],
  ])('%j gives %j', (text, expected) => {
    expect(formatXid(text)).toBe(expected);
  });
});

describe('shortQuery', () => {
  test('a query of 100 characters is shown whole, a longer one is cut to 100 and "..."', () => {
    const hundred = 'x'.repeat(100);
    expect(shortQuery(hundred)).toBe(hundred);
    expect(shortQuery(hundred + 'y')).toBe(hundred + '...');
    expect(shortQuery(null)).toBe('');
  });
});

describe('timeParts', () => {
  test('date and clock time, each whole', () => {
    expect(timeParts(new Date(2026, 8, 12, 16, 3, 21))).toEqual(['2026-09-12', '4:03:21 PM']);
    expect(timeParts('')).toEqual(['invalid', 'date']);
  });
});

describe('wrapParts', () => {
  test.each([
    ['short words stay whole', 'VACUUM vac_t;', ['VACUUM vac_t;']],
    [
      'a long option breaks after its underscores, never inside a word',
      'VACUUM (DISABLE_PAGE_SKIPPING) vac_t;',
      ['VACUUM (DISABLE_', 'PAGE_', 'SKIPPING) vac_t;'],
    ],
    ['a qualified name after its dot', 'public.order_items', ['public.', 'order_', 'items']],
    [
      'a path after its inner slashes and dots',
      'COPY t FROM /srv/exports/a.csv',
      ['COPY t FROM /srv/', 'exports/', 'a.', 'csv'],
    ],
    ['a call before its parenthesis', 'lower_case_name(x)', ['lower_', 'case_', 'name', '(x)']],
    ['runs of punctuation and trailing marks do not split', 'very__long__name_;', ['very__', 'long__', 'name_;']],
    ['line breaks and spaces are kept', 'a  b\nc', ['a  b\nc']],
    ['nothing', null, ['']],
  ])('%s', (_, text, parts) => {
    expect(wrapParts(text)).toEqual(parts);
    expect(wrapParts(text).join('')).toBe(text ?? '');
  });
});

describe('nb', () => {
  test('every space, and only spaces, becomes a no-break space', () => {
    expect(nb('Last  Updated\tat')).toBe('Last\u00a0\u00a0Updated\tat');
  });
});
