import { afterEach, describe, expect, test, vi } from 'vitest';
import { afterPaint, pacedFrame } from '../frames.js';

// The initial snapshot requests wait for the frame that shows the placeholder rows, but
// never for a frame that does not come.
describe('after paint', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function page(visibility) {
    const frames = [];
    vi.useFakeTimers();
    vi.stubGlobal('document', { visibilityState: visibility });
    vi.stubGlobal('requestAnimationFrame', (cb) => frames.push(cb));
    return frames;
  }

  test('a visible page: after the next frame, once', () => {
    const frames = page('visible');
    const fn = vi.fn();
    afterPaint(fn);
    expect(fn).not.toHaveBeenCalled();
    frames.shift()();
    expect(fn).not.toHaveBeenCalled(); // the frame's paint comes after its callbacks
    vi.advanceTimersByTime(0);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('a page hidden while waiting gets no frame: the timer runs it', () => {
    page('visible');
    const fn = vi.fn();
    afterPaint(fn);
    vi.advanceTimersByTime(249);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('a hidden page runs it at once', () => {
    const frames = page('hidden');
    const fn = vi.fn();
    afterPaint(fn);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(frames).toEqual([]);
  });
});

// Replies are applied at most once per interval; a lone one goes into the next frame.
describe('paced frames', () => {
  test('a run within the interval of the last waits for its end, one after it does not', () => {
    let clock = 1000;
    const timers = [];
    const paced = pacedFrame(
      100,
      (fn) => fn(),
      () => clock,
      (fn, ms) => timers.push({ fn, at: clock + ms }),
    );
    const runs = [];
    paced(() => runs.push(clock));
    expect(runs).toEqual([1000]);
    clock = 1030;
    paced(() => runs.push(clock));
    expect(runs).toEqual([1000]);
    expect(timers.map((t) => t.at)).toEqual([1100]);
    clock = 1100;
    timers.shift().fn();
    expect(runs).toEqual([1000, 1100]);
    clock = 1500;
    paced(() => runs.push(clock));
    expect(runs).toEqual([1000, 1100, 1500]);
    expect(timers).toEqual([]);
  });
});
