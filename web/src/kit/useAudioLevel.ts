import { useEffect, useRef, useState } from 'react';
import { invoke } from './bridge';
import { readLevel } from './model';

/**
 * The smoothed input level (0..1). Polls the core while active; otherwise decays
 * on animation frames down to exactly 0 and then stops.
 */
export function useAudioLevel(active: boolean, hz = 30, smoothing = 0.3): number {
  const value = useRef(0);
  const [level, setLevel] = useState(0);

  useEffect(() => {
    let disposed = false;
    if (active) {
      const period = 1000 / hz;
      const poll = () => {
        invoke('get_audio_level').then(
          (answer) => {
            if (disposed) return;
            const target = Math.min(1, 4 * readLevel(answer));
            value.current = value.current * (1 - smoothing) + target * smoothing;
            setLevel(value.current);
          },
          () => undefined,
        );
      };
      poll();
      const timer = setInterval(poll, period);
      return () => {
        disposed = true;
        clearInterval(timer);
      };
    }
    if (value.current === 0) return undefined;
    let frame = 0;
    const step = () => {
      if (disposed) return;
      value.current *= 0.85;
      if (value.current < 0.001) {
        value.current = 0;
        setLevel(0);
        return;
      }
      setLevel(value.current);
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => {
      disposed = true;
      cancelAnimationFrame(frame);
    };
  }, [active, hz, smoothing]);

  return level;
}
