import { h } from 'vue';
import { describe, expect, test } from 'vitest';
import ChunkedTable from '../ChunkedTable.vue';
import { render } from './render.js';

// The rows of each block's body, by the name in their first cell.
const blocksOf = (html) =>
  html
    .split('<div class="row-chunk"')
    .slice(1)
    .map((block) => [...block.matchAll(/<tr[^>]*><td>([^<]*)<\/td>/g)].map((m) => m[1]));

describe('table in blocks of rows', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ server_name: `s${i + 1}` }));
  const table = (n, size) =>
    render({
      render: () =>
        h(
          ChunkedTable,
          { rows: rows(n), widths: ['', '5em'], tableClass: 'table overview', size },
          {
            head: () => h('th', 'Value'),
            sub: () => h('th', 'unit'),
            row: ({ row }) => h('tr', { role: 'row' }, [h('td', row.server_name), h('td', 'x')]),
          },
        ),
    });

  test.each([
    [0, 10, []],
    [4, 10, [4]],
    [10, 10, [10]],
    [25, 10, [10, 10, 5]],
    [7, 2, [2, 2, 2, 1]],
  ])('%i rows in blocks of %i: %j', async (n, size, sizes) => {
    const html = await table(n, size);
    const blocks = blocksOf(html);
    expect(blocks.map((b) => b.length)).toEqual(sizes);
    // Every row once, in order.
    expect(blocks.flat()).toEqual(rows(n).map((r) => r.server_name));
    // The head once, in a table of its own before the blocks.
    expect(html.match(/<thead/g)).toHaveLength(1);
    expect(html.indexOf('<thead')).toBeLessThan(html.indexOf('row-chunk') >>> 0);
  });

  test('one table to assistive technology: the box is the table, the blocks lay out only', async () => {
    const html = await table(12, 10);
    expect(html).toMatch(/^<div class="table-responsive chunked-table" role="table"/);
    expect(html.match(/<table [^>]*role="presentation"/g)).toHaveLength(3);
    // The group divider under the head, once.
    expect(html.match(/table-group-divider/g)).toHaveLength(1);
    // Every table has the fixed layout and the same columns.
    expect(html.match(/<table class="table overview fixed"/g)).toHaveLength(3);
    expect(html.match(/<colgroup>/g)).toHaveLength(3);
  });
});
