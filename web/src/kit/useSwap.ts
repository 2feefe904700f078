import { useCallback, useLayoutEffect, useRef, useState } from 'react';

const EMPTY = Symbol('empty');

/**
 * One keyed child at a time, the old one leaving before the new one enters,
 * for an `AnimatePresence` in its default mode:
 *
 *   const swap = useSwap(key);
 *   <AnimatePresence initial={false} onExitComplete={swap.onExitComplete}>
 *     {swap.visible ? <motion.div key={key} ... /> : null}
 *   </AnimatePresence>
 *
 * Presence's own "wait" mode can strand a child when an exit ends in the same
 * render as a further key change: the pending child mounts already leaving and
 * never finishes. Here the slot empties on a change and, once every exit is
 * done, takes whatever the key is by then. A child that never reached the
 * screen (the key moved on in the same render) is replaced at once, as there
 * is nothing to wait for. `null` stands for no child.
 */
export function useSwap(key: string | number | null) {
  const [shown, setShown] = useState<string | number | null | typeof EMPTY>(key);
  const latest = useRef(key);
  latest.current = key;
  const onStage = useRef(shown);
  useLayoutEffect(() => {
    onStage.current = shown;
  });
  if (shown !== EMPTY && shown !== key) setShown(shown !== null && onStage.current === shown ? EMPTY : key);
  const onExitComplete = useCallback(() => setShown(latest.current), []);
  return { visible: shown === key, onExitComplete };
}
