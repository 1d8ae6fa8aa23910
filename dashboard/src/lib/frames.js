// Runs `fn` after the browser has painted the next frame, or at once where there are no
// frames to wait for (no browser, or a hidden page, which gets none; the timer covers a page
// hidden while waiting).
export function afterPaint(fn) {
  const g = globalThis;
  if (typeof g.requestAnimationFrame !== 'function' || g.document?.visibilityState !== 'visible') {
    fn();
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  g.requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 250);
}

// Runs `fn` before the next frame is drawn, so that every reply of one frame costs one
// render and one layout; a hidden page draws no frames, so a timer stands in.
export function beforeFrame(fn) {
  const g = globalThis;
  if (typeof g.requestAnimationFrame === 'function' && g.document?.visibilityState === 'visible') {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      fn();
    };
    g.requestAnimationFrame(once);
    setTimeout(once, 250);
  } else {
    setTimeout(fn, 0);
  }
}

// `frame`, at most once every `interval` ms: the replies of that time are laid out and
// painted together. Much of a frame's cost is the same for one changed row as for ten, so
// however many servers send replies, frames come no more often than that; a lone reply still
// goes into the next frame.
export function pacedFrame(interval, frame = beforeFrame, now = () => Date.now(), schedule = setTimeout) {
  let last = -Infinity;
  return (fn) => {
    const run = () =>
      frame(() => {
        last = now();
        fn();
      });
    const wait = last + interval - now();
    if (wait <= 0) run();
    else schedule(run, wait);
  };
}
