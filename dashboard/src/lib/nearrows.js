// Rows on the screen, for the rolling values of the page (lib/rollover.js). A value
// elsewhere changes in place: a movement makes the browser give the value a layer of its own
// and draw the page around it again when it starts and when it ends, which with hundreds of
// rows changing every few seconds kept the page busy with movements nobody saw.
//
// What is watched is a block of rows (ChunkedTable) where there is one, else the table row:
// a few dozen blocks cost the observer less than hundreds of rows. Near means on the screen,
// with no margin: counted as near, the blocks just beside the screen, which nobody sees, made
// most of the movements. One off the screen is also marked (data-far), and its cells stop
// clipping (main.scss): each clipping cell is a layer of its own that the browser updates at
// every frame, thousands of them in a large table, and clipping shows nowhere off the screen.
// A block that scrolls into view clips again from its next frame on.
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
        { rootMargin: '0px' },
      )
    : null;

// The block or row around `el` (null outside a table, or where nothing can tell), watched
// until every value that asked for it has let it go.
export function watchRow(el) {
  const row = observer && (el?.closest?.('.row-chunk') ?? el?.closest?.('tr'));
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

// Whether a value in the watched block or row is seen to move; outside a row, always.
export const rowIsNear = (row) => row === null || near.has(row);
