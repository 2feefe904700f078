import { useEffect, useState } from 'react';

// Where the shell puts the indicator: a 108 px high window 96 px above the
// screen's bottom, its 56 px pill in the middle (see the indicator's window
// definition and placement in the core).
const INDICATOR_BOTTOM_MARGIN = 96;
const INDICATOR_HEIGHT = 108;
const PILL_HEIGHT = 56;
const PILL_TOP_FROM_SCREEN_BOTTOM = INDICATOR_BOTTOM_MARGIN + INDICATOR_HEIGHT - (INDICATOR_HEIGHT - PILL_HEIGHT) / 2;
// Room for the window's title bar, which moves the page down, and the pill's glow.
const MARGIN = 40;

/**
 * How much of the bottom of a window `height` px high, centred on a screen
 * `screen` px high, lies level with the always-on-top pill or below it, title
 * bar and glow counted: 0 when the window ends above all of it, at most half
 * the window.
 */
export function pillClearance(screen: number, height: number): number {
  if (!(screen > 0) || !(height > 0)) return 0;
  const pillTop = (screen + height) / 2 - PILL_TOP_FROM_SCREEN_BOTTOM;
  const overlap = height - pillTop + MARGIN;
  if (overlap <= 0) return 0;
  return Math.min(Math.ceil(overlap), Math.floor(height / 2));
}

/** The clearance for this window on its screen, following its size. */
export function usePillClearance(): number {
  const measure = () => pillClearance(window.screen?.height ?? 0, window.innerHeight);
  const [clearance, setClearance] = useState(measure);
  useEffect(() => {
    const update = () => setClearance(measure());
    update();
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return clearance;
}
