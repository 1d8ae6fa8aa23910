// `v-fit-title="text"` on an element that cuts what does not fit with an ellipsis: while its
// content is wider than the element, the whole text is its title. One observer for all; it
// reports sizes after layout, so reading them there costs no extra layout.
let observer = null;

function check(el) {
  const cut = el.scrollWidth > el.clientWidth;
  if (cut && el.title !== el.textContent) el.title = el.textContent;
  else if (!cut && el.hasAttribute('title')) el.removeAttribute('title');
}

function watch(el) {
  if (typeof ResizeObserver !== 'function') return;
  observer ??= new ResizeObserver((entries) => entries.forEach((e) => check(e.target)));
  observer.observe(el);
}

export const vFitTitle = {
  mounted: watch,
  // A new text in an element of the same size: the observer would not report it.
  updated(el, { value, oldValue }) {
    if (value !== oldValue) check(el);
  },
  beforeUnmount(el) {
    observer?.unobserve(el);
  },
};
