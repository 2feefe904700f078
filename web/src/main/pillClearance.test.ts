import { describe, expect, it } from 'vitest';
import { pillClearance } from './pillClearance';

describe('pillClearance', () => {
  // The main window is 680 px high; the pill's top lies 178 px above the
  // screen's bottom, and 40 px are kept for the title bar and the glow.
  it.each([
    ['a tall screen keeps the window clear of the pill', 1440, 680, 0],
    ['the first screen whose pill comes within the margin', 1115, 680, 1],
    ['a 1080 px screen, where the title bar brings the page down to the pill', 1080, 680, 18],
    ['a 800 px screen', 800, 680, 158],
    ['never more than half the window', 400, 680, 340],
    ['no screen known', 0, 680, 0],
  ])('%s', (_what, screen, height, clearance) => {
    expect(pillClearance(screen, height)).toBe(clearance);
  });
});
