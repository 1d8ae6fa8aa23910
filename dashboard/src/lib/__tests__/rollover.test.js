import { afterEach, describe, expect, test, vi } from 'vitest';

// The module keeps the media query it made; each test loads it afresh.
async function load(matches) {
  vi.resetModules();
  const query = vi.fn(() => ({ matches }));
  vi.stubGlobal('matchMedia', query);
  return { ...(await import('../rollover.js')), query };
}

afterEach(() => vi.unstubAllGlobals());

// Where an effect leaves off: its delay, its duration and how long it keeps its last frame.
const end = ({ timing }) => (timing.delay ?? 0) + timing.duration;

describe('the rolling value', () => {
  test('old and new move together, done within 300 ms, the old one gone only as the new arrives', async () => {
    const { roll } = await load(false);
    for (const m of [roll.leaving, roll.entering]) {
      expect(m.timing.delay ?? 0).toBe(0);
      expect(end(m)).toBeLessThanOrEqual(300);
    }
    expect(end(roll.leaving)).toBeGreaterThanOrEqual(end(roll.entering));
    // The old value fades not at all: it stays readable while it leaves, and holds its last
    // frame until it is taken away.
    expect(roll.leaving.keyframes.every((k) => k.opacity === undefined || k.opacity === 1)).toBe(true);
    expect(roll.leaving.timing.fill).toBe('forwards');
    // The new value ends where it belongs, fully drawn.
    expect(roll.entering.keyframes.at(-1)).toEqual({ transform: 'translateY(0)', opacity: 1 });
  });

  test.each([
    ['asked for less motion', true],
    ['not asked', false],
  ])('follows the system setting: %s', async (_, matches) => {
    const { reducedMotion, query } = await load(matches);
    expect(reducedMotion()).toBe(matches);
    expect(reducedMotion()).toBe(matches);
    expect(query).toHaveBeenCalledOnce();
    expect(query).toHaveBeenCalledWith('(prefers-reduced-motion: reduce)');
  });

  test('without media queries (no browser) values move', async () => {
    vi.resetModules();
    vi.stubGlobal('matchMedia', undefined);
    const { reducedMotion } = await import('../rollover.js');
    expect(reducedMotion()).toBe(false);
  });
});
