// Display formatters shared by every page. Snapshot texts are shown as they
// are; only dates, byte counts, rates and transaction IDs are formatted here.

const pad2 = (n) => String(n).padStart(2, '0');

export function formatTime(value) {
  const date = value instanceof Date ? value : typeof value === 'string' ? new Date(value) : null;
  if (date === null || Number.isNaN(date.getTime())) return 'invalid date';
  const hour = date.getHours();
  return (
    `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
    `${hour % 12 === 0 ? 12 : hour % 12}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())} ` +
    (hour < 12 ? 'AM' : 'PM')
  );
}

// One decimal at most, halves rounded away from zero, no trailing ".0".
export function formatNumber(value) {
  if (value < 0) return '-' + formatNumber(-value);
  if (value === 0) return '0';
  const text = (Math.round(value * 10) / 10).toFixed(1);
  return text.endsWith('.0') ? text.slice(0, -2) : text;
}

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;

export function formatBytes(value) {
  const n = typeof value === 'string' ? Number(value) : value;
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  if (n === 0) return '0';
  if (n < KiB) return `${Math.trunc(n)} B`;
  if (n < MiB) return `${formatNumber(n / KiB)} KiB`;
  if (n < GiB) return `${formatNumber(n / MiB)} MiB`;
  return `${formatNumber(n / GiB)} GiB`;
}

// The byte formatter has no form for a negative number; a shrinking size
// still deserves one in its change indicator.
export function formatBytesChange(value) {
  return value < 0 ? '-' + formatBytes(-value) : formatBytes(value);
}

export function formatXid(text) {
  const s = String(text ?? '').trim();
  if (s === '' || s === '-1' || /^-\d/.test(s)) return '';
  let out = '';
  for (let end = s.length; end > 0; end -= 3) {
    out = s.slice(Math.max(0, end - 3), end) + (out === '' ? '' : ',' + out);
  }
  return out;
}

const queryLimit = 100;

export function shortQuery(query) {
  const chars = Array.from(query ?? '');
  return chars.length > queryLimit ? chars.slice(0, queryLimit).join('') + '...' : chars.join('');
}

// A text cut into the pieces it may wrap between besides its spaces: inside
// a long word only, after "_", "." and "/" of a name or path and before the
// "(" of a call, so that identifiers break where a reader expects rather than
// at the cell's edge, and short words stay whole.
const longWord = /(\S{13,})/;
const innerBreak = /(?<=\w[_./])(?=[^\W_])|(?<=\w)(?=\()/;

export function wrapParts(text) {
  const parts = [''];
  String(text ?? '')
    .split(longWord)
    .forEach((piece, i) => {
      const [first, ...rest] = i % 2 ? piece.split(innerBreak) : [piece];
      parts[parts.length - 1] += first;
      parts.push(...rest);
    });
  return parts;
}

// A formatted time as its date and its clock time, which stay whole when a
// narrow cell puts them on two lines.
export function timeParts(value) {
  const text = formatTime(value);
  const space = text.indexOf(' ');
  return space < 0 ? [text] : [text.slice(0, space), text.slice(space + 1)];
}

// A column title that stays on one line: its spaces become no-break spaces.
export const nb = (text) => text.replaceAll(' ', '\u00a0');
