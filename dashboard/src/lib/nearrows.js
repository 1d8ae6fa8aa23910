// Table rows on or near the screen, for the rolling values of the page (RolloverValue). A
// value elsewhere changes in place: a movement makes the browser give the value a layer of its
// own and draw the page around it again when it starts and when it ends, which with hundreds
// of rows changing every few seconds kept the page busy with movements nobody saw.
//
// A row far from the screen is also marked (data-far), and its cells stop clipping (main.scss):
// each clipping cell is a layer of its own that the browser updates at every frame, thousands
// of them in a large table, and clipping shows nowhere off the screen. The margin lets a row
// clip again before it comes into view.
const near = new WeakSet();
const watchers = new WeakMap();
const observer =
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(
        (entries) => {
          for (const e of entries) {
            if (e.isIntersecting) {
              near.add(e.target);
              e.target.removeAttribute('data-far');
            } else {
              near.delete(e.target);
              e.target.setAttribute('data-far', '');
            }
          }
        },
        { rootMargin: '400px' },
      )
    : null;

// The row around `el` (null outside a table, or where nothing can tell), watched until
// every value that asked for it has let it go.
export function watchRow(el) {
  const row = observer && el?.closest?.('tr');
  if (!row) return null;
  const n = watchers.get(row) ?? 0;
  watchers.set(row, n + 1);
  if (n === 0) observer.observe(row);
  return row;
}

export function unwatchRow(row) {
  if (!row) return;
  const n = watchers.get(row) - 1;
  watchers.set(row, n);
  if (n === 0) {
    observer.unobserve(row);
    near.delete(row);
    row.removeAttribute('data-far');
  }
}

// Whether a value in `row` is seen to move; outside a row, always.
export const rowIsNear = (row) => row === null || near.has(row);
