import { rowIsNear, unwatchRow, watchRow } from './nearrows.js';

// `v-rollover="key"` on the element that shows a value: when the key changes, a copy of the
// old value, as it stands on the page, rolls 30 px up and out while the new value, already in
// its place, rolls in from 30 px below, fading in. Both are Web Animations started together
// from here, in one frame, so that the old value stays on the page until the new one has
// arrived. A directive and not a component: a table of hundreds of rows holds thousands of
// these values, and a component instance each made most of the work of rendering the table
// at first. The copy takes no width, where the old value began (main.scss), and holds no text:
// its words are drawn from attributes, so the cell's text stays the new value alone.
const movement = 250;
// The two movements, as given to `animate`: the old value's copy and the new value.
export const roll = {
  leaving: {
    keyframes: [{ transform: 'translateY(0)' }, { transform: 'translateY(-30px)' }],
    timing: { duration: movement, easing: 'ease-out', fill: 'forwards' },
  },
  entering: {
    keyframes: [
      { transform: 'translateY(30px)', opacity: 0 },
      { transform: 'translateY(0)', opacity: 1 },
    ],
    timing: { duration: movement, easing: 'ease-out' },
  },
};

// Whoever asked the system for less motion sees values change in place. The query is made
// once; its `matches` follows the setting.
let lessMotion;
export function reducedMotion() {
  lessMotion ??= globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? { matches: false };
  return lessMotion.matches;
}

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
    // Where nobody sees it move (off the screen, a hidden page, no Web Animations) or less
    // motion is wanted, the value changes in place.
    if (typeof el.animate !== 'function' || document.visibilityState !== 'visible' || reducedMotion()) return;
    if (!rowIsNear(s.row)) return;
    s.leaving = textlessCopy(el);
    el.before(s.leaving);
  },
  updated(el) {
    const s = states.get(el);
    if (!s || s.leaving === null || s.entering !== null) return;
    const gone = s.leaving;
    gone.animate(roll.leaving.keyframes, roll.leaving.timing);
    s.entering = el.animate(roll.entering.keyframes, roll.entering.timing);
    // A page hidden meanwhile runs no animation: the timer ends the movement there.
    s.timer = setTimeout(() => settle(s), movement + 100);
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
