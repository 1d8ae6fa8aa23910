import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import postcss from 'postcss';
import { describe, expect, test } from 'vitest';
import { dropClasses } from '../drop-classes.mjs';
import { unusedClasses } from '../../vite.config.js';

const run = (css) => postcss([dropClasses(['gone', 'btn-link'])]).process(css, { from: undefined }).css;

describe('dropClasses', () => {
  test.each([
    ['a rule that requires a listed class', '.gone{color:red}.kept{color:red}', '.kept{color:red}'],
    ['one selector of a list', '.kept,.x .gone>a,.also{color:red}', '.kept,.also{color:red}'],
    ['a listed class in a compound', 'a.btn-link:hover{color:red}', ''],
    [
      'only whole names',
      '.btn-link-x,.xbtn-link,.btn-links{color:red}',
      '.btn-link-x,.xbtn-link,.btn-links{color:red}',
    ],
    ['a class that must be absent', ':not(.btn-link)+.btn:active{color:red}', ':not(.btn-link)+.btn:active{color:red}'],
    ['a class that may be there', ':is(.gone,.kept) a{color:red}', ':is(.gone,.kept) a{color:red}'],
    ['a dot inside an attribute value', 'a[href$=".gone"]{color:red}', 'a[href$=".gone"]{color:red}'],
    ['an at-rule left empty', '@media print{@supports (x:y){.gone{color:red}}}.kept{color:red}', '.kept{color:red}'],
    ['an at-rule with other rules', '@media print{.gone{color:red}.kept{color:red}}', '@media print{.kept{color:red}}'],
    [
      'keyframes and font faces',
      '@keyframes gone{from{opacity:0}}@font-face{font-family:x}',
      '@keyframes gone{from{opacity:0}}@font-face{font-family:x}',
    ],
  ])('%s', (_, css, expected) => {
    expect(run(css)).toBe(expected);
  });
});

// The pages' sources: templates and scripts, without styles and comments.
function sources(dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== '__tests__') sources(path, out);
    } else if (/\.(vue|js)$/.test(entry.name)) {
      const text = readFileSync(path, 'utf8')
        .replace(/<style[\s\S]*?<\/style>/g, '')
        .replace(/\/\*[\s\S]*?\*\/|^\s*\/\/.*$/gm, '');
      out.push({ path, text });
    }
  }
  return out;
}

const root = new URL('../../', import.meta.url).pathname;
const pages = sources(join(root, 'src'));
const assets = join(root, '../src/web/_embed/assets');
const sheet = readFileSync(
  join(
    assets,
    readdirSync(assets).find((f) => f.endsWith('.css')),
  ),
  'utf8',
);
const uses = (text, name) => new RegExp(`(?<![\\w-])${name}(?![\\w-])`).test(text);
const styled = (name) => new RegExp(`\\.${name}(?![\\w-])`).test(sheet);

describe('the served sheet and the pages', () => {
  test('every toolkit class a page names has its rules', () => {
    const toolkit =
      /(?<![\w-])(?:btn|table|nav|navbar|offcanvas|dropdown|dropup|dropstart|dropend|spinner|badge|container|visually)-[a-z0-9-]*[a-z0-9](?![\w-]*=)/g;
    const missing = new Set();
    for (const { path, text } of pages) {
      for (const [name] of text.matchAll(toolkit)) {
        if (!styled(name)) missing.add(`${name} (${path.slice(root.length)})`);
      }
    }
    expect([...missing]).toEqual([]);
  });

  test('no page names a class the build leaves out', () => {
    const named = unusedClasses.flatMap((name) =>
      pages.filter(({ text }) => uses(text, name)).map(({ path }) => `${name} (${path.slice(root.length)})`),
    );
    expect(named).toEqual([]);
  });
});
