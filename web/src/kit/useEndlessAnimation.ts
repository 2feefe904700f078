import { useEffect, type RefObject } from 'react';
import { animate } from 'framer-motion';

export type EndlessKeyframes = {
  scale: number[];
  opacity: number[];
};

/**
 * Runs an endless animation on the element for as long as the component is
 * mounted and stops it when the component goes. (A repeating `animate` prop
 * keeps the library's frame loop running after its element is gone.)
 */
export function useEndlessAnimation(
  ref: RefObject<Element>,
  keyframes: EndlessKeyframes,
  duration: number,
  ease: 'easeOut' | 'easeInOut',
): void {
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const controls = animate(el, keyframes, { duration, ease, repeat: Infinity });
    return () => controls.stop();
    // The keyframes are fixed for the element's lifetime.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref, duration, ease]);
}
