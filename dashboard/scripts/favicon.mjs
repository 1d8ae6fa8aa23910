// Writes public/favicon.svg and public/favicon.ico from one table of shapes:
// a rock off the coast in the colours of the top bar. Run by hand after a
// change of the mark (node scripts/favicon.mjs); both outputs are committed.
// The icon is rasterised here, with no image library, so it never changes
// unless this file does.
import { writeFileSync } from 'node:fs';

const grid = 32;
const shapes = [
  { kind: 'roundRect', radius: 6, fill: '#608b84' },
  {
    kind: 'polygon',
    points: [
      [6, 21],
      [11, 12],
      [15, 15],
      [19, 8],
      [26, 21],
    ],
    fill: '#eeeeee',
  },
  {
    kind: 'polygon',
    points: [
      [4, 23],
      [8, 21.5],
      [12, 23],
      [16, 21.5],
      [20, 23],
      [24, 21.5],
      [28, 23],
      [28, 26],
      [24, 24.5],
      [20, 26],
      [16, 24.5],
      [12, 26],
      [8, 24.5],
      [4, 26],
    ],
    fill: '#b0c5c2',
  },
];

function svgOf() {
  const parts = shapes.map((s) =>
    s.kind === 'roundRect'
      ? `<rect width="${grid}" height="${grid}" rx="${s.radius}" fill="${s.fill}"/>`
      : `<path d="M${s.points.map(([x, y]) => `${x} ${y}`).join(' ')}Z" fill="${s.fill}"/>`,
  );
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${grid} ${grid}">${parts.join('')}</svg>\n`;
}

function insidePolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function insideRoundRect(radius, x, y) {
  const cx = Math.min(Math.max(x, radius), grid - radius);
  const cy = Math.min(Math.max(y, radius), grid - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
}

const inside = (s, x, y) => (s.kind === 'roundRect' ? insideRoundRect(s.radius, x, y) : insidePolygon(s.points, x, y));
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Straight (not premultiplied) BGRA rows, top row first, 8x8 samples a pixel.
function raster(size) {
  const samples = 8;
  const out = new Uint8Array(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = ((px + (sx + 0.5) / samples) * grid) / size;
          const y = ((py + (sy + 0.5) / samples) * grid) / size;
          let colour = null;
          for (const s of shapes) if (inside(s, x, y)) colour = rgb(s.fill);
          if (colour) {
            r += colour[0];
            g += colour[1];
            b += colour[2];
            a += 1;
          }
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        out[o] = Math.round(b / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(r / a);
      }
      out[o + 3] = Math.round((a * 255) / samples ** 2);
    }
  }
  return out;
}

// One icon image: a bitmap header, the rows bottom-up, and an empty AND mask.
function bmpEntry(size) {
  const pixels = raster(size);
  const maskRow = Math.ceil(size / 32) * 4;
  const buf = Buffer.alloc(40 + size * size * 4 + maskRow * size);
  buf.writeUInt32LE(40, 0);
  buf.writeInt32LE(size, 4);
  buf.writeInt32LE(size * 2, 8);
  buf.writeUInt16LE(1, 12);
  buf.writeUInt16LE(32, 14);
  buf.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  for (let y = 0; y < size; y++) {
    const row = pixels.subarray((size - 1 - y) * size * 4, (size - y) * size * 4);
    buf.set(row, 40 + y * size * 4);
  }
  return buf;
}

function ico(sizes) {
  const images = sizes.map(bmpEntry);
  const head = Buffer.alloc(6 + 16 * sizes.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(sizes.length, 4);
  let offset = head.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(size % 256, e);
    head.writeUInt8(size % 256, e + 1);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(images[i].length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([head, ...images]);
}

const dir = new URL('../public/', import.meta.url);
writeFileSync(new URL('favicon.svg', dir), svgOf());
writeFileSync(new URL('favicon.ico', dir), ico([16, 32, 48]));
