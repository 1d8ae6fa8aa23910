import { retryDelay } from './retry.js';

// The event stream, kept open for as long as the page lives. A reply that is not an
// event stream (a proxy's 502 while the daemon restarts) closes an EventSource for good,
// and after a network error the browser retries at a fixed pace; so on every error the
// source is closed and opened again here, with back-off. `onUp(afterBreak)` runs when
// the stream is open, `onDown` once when it breaks.
export function keepEventStream(
  url,
  { onMessage, onUp, onDown, Source = globalThis.EventSource, schedule = setTimeout },
) {
  let source = null;
  let attempt = 0;
  let down = false;

  function open() {
    source = new Source(url);
    source.addEventListener('open', () => {
      attempt = 0;
      const afterBreak = down;
      down = false;
      onUp(afterBreak);
    });
    source.addEventListener('message', (event) => onMessage(event.data));
    source.addEventListener('error', () => {
      source.close();
      if (!down) {
        down = true;
        onDown();
      }
      schedule(open, retryDelay(attempt++));
    });
  }

  open();
  return { close: () => source?.close() };
}
