// Probes of how the tables of a page sit in their frames, read from the boxes the browser laid
// out: what is cut off, which words are broken across lines, what moves.

// Faults of the page as laid out now: a frame (the scrolling box around a table) with something
// to scroll to, a table, row or cell reaching past its frame, a cell whose content is cut at
// its edge, a text cut short without its whole text in a title.
export function clipped(page) {
  return page.evaluate(() => {
    const out = [];
    const where = (e) => {
      const row = e.closest('tr');
      const cells = row ? [...row.cells] : [];
      return `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${(row?.cells[0]?.textContent ?? '').trim()}" #${cells.indexOf(e.closest('td,th'))}`;
    };
    const frames = [...document.querySelectorAll('main .table-responsive, main .detail-wrap')];
    for (const f of frames) {
      const box = f.getBoundingClientRect();
      if (f.scrollWidth > f.clientWidth) out.push(`frame ${where(f)} scrolls: ${f.scrollWidth} > ${f.clientWidth}`);
      for (const t of f.querySelectorAll('table')) {
        const r = t.getBoundingClientRect();
        if (r.right > box.right + 0.5 || r.left < box.left - 0.5) {
          out.push(`table ${where(t)} [${r.left}, ${r.right}] outside its frame [${box.left}, ${box.right}]`);
        }
      }
      for (const c of f.querySelectorAll('td, th')) {
        const r = c.getBoundingClientRect();
        if (r.width === 0) continue;
        if (r.right > box.right + 0.5) out.push(`cell ${where(c)} ends at ${r.right} beyond ${box.right}`);
        // A cell clips what does not fit (its overflow is hidden); a panel's cell holds a
        // frame of its own, and what a rolling value moves out is no part of the content.
        if (c.querySelector('.detail-wrap')) continue;
        if (c.scrollWidth > c.clientWidth + 1) out.push(`cell ${where(c)} cut: ${c.scrollWidth} > ${c.clientWidth}`);
      }
    }
    for (const n of document.querySelectorAll('main .name')) {
      const cut = n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1;
      if (cut && n.getAttribute('title') !== n.textContent) {
        out.push(`name "${n.textContent}" shortened without its title (${n.getAttribute('title')})`);
      }
    }
    return out;
  });
}

// Words broken across two lines in the cells of the page's tables: a line that ends inside a
// word, where neither a space nor one of "_", "-", ".", "/", "(" separates it from the next.
export function brokenWords(page) {
  return page.evaluate(() => {
    const out = [];
    const range = document.createRange();
    for (const cell of document.querySelectorAll('main td, main th')) {
      if (cell.querySelector('td')) continue;
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
      let prev = null;
      while (walker.nextNode()) {
        const t = walker.currentNode;
        // A line break of the markup, like a space, ends a word.
        if (t.nodeName === 'BR') prev = null;
        if (t.nodeType !== Node.TEXT_NODE || t.parentElement.closest('[aria-hidden="true"]')) continue;
        for (let i = 0; i < t.data.length; i++) {
          const ch = t.data[i];
          if (/\s/.test(ch)) {
            prev = null;
            continue;
          }
          range.setStart(t, i);
          range.setEnd(t, i + 1);
          const r = range.getClientRects()[0];
          if (!r) continue;
          if (prev && r.top > prev.top + prev.height / 2 && /\w/.test(ch) && /[A-Za-z0-9]/.test(prev.ch)) {
            out.push(`"${cell.textContent.trim()}" broken between "${prev.ch}" and "${ch}"`);
          }
          prev = { top: r.top, height: r.height, ch };
        }
      }
    }
    return out;
  });
}

// What moves on the page now: running animations and elements with a transition or
// animation of some duration.
export function movements(page) {
  return page.evaluate(() => {
    const out = document.getAnimations().map((a) => `animation ${a.animationName ?? a.id ?? ''} on ${a.effect?.target?.className}`);
    const long = (v) => v.split(',').some((d) => parseFloat(d) > 0);
    for (const e of document.querySelectorAll('*')) {
      const s = getComputedStyle(e);
      if (long(s.transitionDuration)) out.push(`transition ${s.transitionProperty} ${s.transitionDuration} on ${e.tagName}.${e.className}`);
      if (s.animationName !== 'none' && long(s.animationDuration)) out.push(`animation ${s.animationName} on ${e.tagName}.${e.className}`);
    }
    return out;
  });
}
