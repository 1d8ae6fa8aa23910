import { formatBytes, formatNumber } from './format.js';

// Lines in an order that stays apart in colour and in grey print.
const lines = ['#1f6f8b', '#d1495b', '#66a182', '#edae49', '#6c4f77', '#2e4057'];

// The chart's colours from the page's own: text and grid follow the page's scheme.
export function chartColors(el) {
  const style = getComputedStyle(el);
  const text = style.color || '#212529';
  return { text, grid: 'rgba(128, 128, 128, 0.25)', lines };
}

const big = [
  [1e9, 'G'],
  [1e6, 'M'],
  [1e3, 'k'],
];

function short(v) {
  const a = Math.abs(v);
  for (const [at, suffix] of big) if (a >= at) return formatNumber(v / at) + suffix;
  return a > 0 && a < 0.1 ? v.toPrecision(2) : formatNumber(v);
}

// A value as its axis and legend show it, in the chart's unit.
export function axisValue(v, unit) {
  if (v == null || !Number.isFinite(v)) return '';
  if (unit === 'bytes' || unit === 'bytes/s') {
    const text = v < 0 ? '-' + formatBytes(-v) : formatBytes(v);
    return unit === 'bytes/s' && text !== '0' ? `${text}/s` : text;
  }
  if (unit === 's') return v >= 120 ? `${formatNumber(v / 60)}m` : `${short(v)}s`;
  return short(v);
}
