import { rowIsNear, unwatchRow, watchRow } from './nearrows.js';

// `v-rollover="key"` on the element that shows a value: when the key changes, a copy of the
// old value, as it stands on the page, slides 30 px up and out; the new value, already in its
// place, stays hidden meanwhile and then slides in from 30 px below while fading in. Both are
// Web Animations started together from here, in one frame. A directive and not a component:
// a table of hundreds of rows holds thousands of these values, and a component instance each
// made most of the work of rendering the table at first. The copy takes no width, where the
// old value began (main.scss), and holds no text: its words are drawn from attributes, so the
// cell's text stays the new value alone.
const movement = 1000;
const out = [{ transform: 'translateY(0)' }, { transform: 'translateY(-30px)' }];
const into = [
  { transform: 'translateY(30px)', opacity: 0 },
  { transform: 'translateY(0)', opacity: 1 },
];

// A copy of `el` whose text nodes are empty elements that draw the same text (main.scss).
function textlessCopy(el) {
  const copy = el.cloneNode(true);
  const walker = document.createTreeWalker(copy, NodeFilter.SHOW_TEXT);
  const texts = [];
  while (walker.nextNode()) texts.push(walker.currentNode);
  for (const t of texts) {
    const drawn = document.createElement('span');
    drawn.dataset.text = t.data;
    t.replaceWith(drawn);
  }
  copy.classList.add('rollover-leaving');
  copy.setAttribute('aria-hidden', 'true');
  return copy;
}

// Each value's movement under way, by its element.
const states = new WeakMap();

function settle(s) {
  clearTimeout(s.timer);
  s.leaving?.remove();
  s.leaving = null;
  s.entering?.cancel();
  s.entering = null;
}

export const vRollover = {
  mounted(el, { value }) {
    // Only values in blocks or rows on the screen move (lib/nearrows.js).
    states.set(el, { row: watchRow(el), shown: String(value), leaving: null, entering: null, timer: null });
  },
  // Before the new value replaces the old one on the page.
  beforeUpdate(el, { value }) {
    const s = states.get(el);
    const key = String(value);
    if (!s || key === s.shown) return;
    s.shown = key;
    settle(s);
    // Where nobody sees it move (off the screen, a hidden page, no Web Animations), the value
    // changes in place.
    if (typeof el.animate !== 'function' || document.visibilityState !== 'visible' || !rowIsNear(s.row)) return;
    s.leaving = textlessCopy(el);
    el.before(s.leaving);
  },
  updated(el) {
    const s = states.get(el);
    if (!s || s.leaving === null || s.entering !== null) return;
    const gone = s.leaving;
    gone.animate(out, { duration: movement, easing: 'linear', fill: 'forwards' });
    s.entering = el.animate(into, { duration: movement, delay: movement, easing: 'linear', fill: 'backwards' });
    // A page hidden meanwhile runs no animation: the timer ends the movement there.
    s.timer = setTimeout(() => settle(s), 2 * movement + 100);
    s.entering.finished.then(
      () => gone === s.leaving && settle(s),
      () => {},
    );
  },
  beforeUnmount(el) {
    const s = states.get(el);
    if (!s) return;
    settle(s);
    unwatchRow(s.row);
    states.delete(el);
  },
};
