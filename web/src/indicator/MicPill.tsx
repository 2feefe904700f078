import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { Check, LoaderCircle, Mic, ShieldAlert } from 'lucide-react';
import { invoke, listen, reportPillBox } from '../kit/bridge';
import { readInjectionStatus, readStatePayload, isObject, type DictationState, type Mode } from '../kit/model';
import { useAudioLevel } from '../kit/useAudioLevel';
import { useSwap } from '../kit/useSwap';
import { LevelBars } from './LevelBars';

export const CHECK_INTERVAL_MS = 1200;
export const CLICK_COOLDOWN_MS = 180;

type Shown = DictationState | 'blocked';

export const LABELS: Record<Shown, { label: string; detail: string }> = {
  blocked: { label: 'Needs access', detail: 'enable Accessibility' },
  idle: { label: 'Ready', detail: 'press hotkey' },
  recording: { label: 'Listening', detail: 'speak now' },
  processing: { label: 'Thinking', detail: 'one moment' },
  done: { label: 'Done', detail: 'inserted' },
};

const PILL: Record<DictationState, { background: string; border: string; shadow: string }> = {
  recording: {
    background: 'rgba(20, 16, 22, 0.55)',
    border: 'rgba(255, 120, 140, 0.25)',
    shadow: '0 8px 40px rgba(255, 77, 109, 0.30), 0 0 0 1px rgba(255,120,140,0.08)',
  },
  processing: {
    background: 'rgba(16, 20, 28, 0.50)',
    border: 'rgba(255, 255, 255, 0.07)',
    shadow: '0 8px 40px rgba(76, 201, 240, 0.22), 0 0 0 1px rgba(76,201,240,0.06)',
  },
  done: {
    background: 'rgba(14, 22, 18, 0.50)',
    border: 'rgba(45, 212, 137, 0.25)',
    shadow: '0 8px 40px rgba(45, 212, 137, 0.28), 0 0 0 1px rgba(45,212,137,0.08)',
  },
  idle: {
    background: 'rgba(14, 16, 22, 0.45)',
    border: 'rgba(255, 255, 255, 0.07)',
    shadow: '0 8px 32px rgba(0, 0, 0, 0.35), 0 0 0 1px rgba(255,255,255,0.04)',
  },
};

const ORB: Record<Shown, { glow: string; fill: string; shadow?: string }> = {
  blocked: {
    glow: 'rgba(245, 158, 11, 0.35)',
    fill: 'radial-gradient(circle at 35% 30%, #fbbf24, #f59e0b 50%, #d97706 100%)',
    shadow: '0 0 20px rgba(245, 158, 11, 0.4)',
  },
  idle: {
    glow: 'rgba(130, 180, 255, 0.15)',
    fill: 'radial-gradient(circle at 35% 30%, #bae6fd, #7dd3fc 40%, #38bdf8 70%, #0ea5e9 100%)',
    shadow: '0 0 14px rgba(56, 189, 248, 0.2)',
  },
  recording: {
    glow: 'rgba(255, 77, 109, 0.40)',
    fill: 'radial-gradient(circle at 35% 30%, #ff8fa3, #ff4d6d 45%, #c9184a 100%)',
  },
  processing: {
    glow: 'rgba(76, 201, 240, 0.30)',
    fill: 'radial-gradient(circle at 35% 30%, #90e0ef, #4cc9f0 45%, #0096c7 100%)',
    shadow: '0 0 18px rgba(76, 201, 240, 0.35)',
  },
  done: {
    glow: 'rgba(45, 212, 137, 0.35)',
    fill: 'radial-gradient(circle at 35% 30%, #6ee7b7, #2dd489 45%, #059669 100%)',
    shadow: '0 0 20px rgba(45, 212, 137, 0.4)',
  },
};

const ICON_SHADOW = { filter: 'drop-shadow(0 1px 1px rgba(0,0,0,0.25))' };

function OrbIcon({ shown, level }: { shown: Shown; level: number }) {
  switch (shown) {
    case 'blocked':
      return <ShieldAlert size={17} className="text-white" style={ICON_SHADOW} aria-hidden />;
    case 'recording':
      return <LevelBars level={level} />;
    case 'processing':
      return <LoaderCircle size={18} className="animate-rotate text-white" style={ICON_SHADOW} aria-hidden />;
    case 'done':
      return <Check size={19} strokeWidth={3} className="text-white" style={ICON_SHADOW} aria-hidden />;
    default:
      return <Mic size={17} className="text-white" style={ICON_SHADOW} aria-hidden />;
  }
}

// The ring that pulses out of the orb while recording. A CSS animation: it
// ends with its element (a repeating animation of the animation library
// keeps the library's frame loop running after its element is gone).
function RecordingRing() {
  return (
    <span
      aria-hidden
      data-testid="recording-ring"
      className="absolute -inset-1.5 animate-ring-out rounded-full"
      style={{ border: '1px solid rgba(255, 120, 140, 0.35)' }}
    />
  );
}

// Tells the shell where the pill lies whenever its box changes, so that the
// window lets the pointer through everywhere else.
function usePillBox(ref: RefObject<HTMLElement>): void {
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    let last = '';
    const report = () => {
      // The layout box, without the pill's own motion (lift, hover, press).
      const box = { x: el.offsetLeft, y: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
      const key = `${box.x},${box.y},${box.width},${box.height}`;
      if (key === last || box.width === 0 || box.height === 0) return;
      last = key;
      reportPillBox(box);
    };
    report();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(report);
    observer?.observe(el);
    window.addEventListener('resize', report);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', report);
    };
  }, [ref]);
}

export function MicPill() {
  const [state, setState] = useState<DictationState>('idle');
  const [mode, setMode] = useState<Mode | null>(null);
  const [blocked, setBlocked] = useState(false);
  // Under the pointer. Followed by hand: when the pointer leaves the window
  // (the window passes the pointer through everywhere but the pill), the web
  // view reports only a mouse leave, no pointer leave, and a hover effect
  // that listens for pointer events alone would stay on, the pill scaled and soft.
  const [hovered, setHovered] = useState(false);
  const busy = useRef(false);
  const alive = useRef(true);
  const pillRef = useRef<HTMLButtonElement>(null);
  usePillBox(pillRef);
  const level = useAudioLevel(state === 'recording', 30, 0.35);

  const check = useCallback(() => {
    invoke('text_injection_status').then(
      (answer) => {
        if (!alive.current) return;
        const s = readInjectionStatus(answer);
        setBlocked(s !== null && s.platform === 'macos' && !s.accessibility_trusted);
      },
      () => {
        if (alive.current) setBlocked(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    let disposed = false;
    const unsubs: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (u) => {
          if (disposed) u();
          else unsubs.push(u);
        },
        () => undefined,
      );
    const timer = setInterval(check, CHECK_INTERVAL_MS);
    (async () => {
      await keep(
        listen('state-changed', ({ payload }) => {
          const p = readStatePayload(payload);
          if (!p || disposed) return;
          setState(p.state);
          setMode(p.mode);
          if (p.state === 'idle') check();
        }),
      );
      await keep(
        listen('injection-error', () => {
          if (!disposed) setBlocked(true);
        }),
      );
      await keep(
        listen('transcription-ready', ({ payload }) => {
          if (!disposed && isObject(payload) && payload.injected === true) setBlocked(false);
        }),
      );
      await keep(
        listen('recording-error', () => {
          if (!disposed) setState('idle');
        }),
      );
      if (!disposed) check();
    })();
    return () => {
      disposed = true;
      alive.current = false;
      clearInterval(timer);
      unsubs.forEach((u) => u());
    };
  }, [check]);

  const shown: Shown = blocked && state === 'idle' ? 'blocked' : state;
  const { label, detail } = LABELS[shown];
  const pill = PILL[state];
  const orb = ORB[shown];
  const recording = state === 'recording';
  const inactive = state === 'processing' || state === 'done';

  // The old icon leaves before the new one enters.
  const icon = useSwap(shown);

  const onClick = () => {
    if (busy.current || inactive) return;
    busy.current = true;
    const call =
      shown === 'blocked'
        ? invoke('open_text_injection_settings').catch(() => undefined)
        : invoke('toggle_dictation').catch(() => undefined);
    void call.then(() => {
      setTimeout(() => {
        busy.current = false;
      }, CLICK_COOLDOWN_MS);
    });
  };

  const orbShadow = recording
    ? `0 0 ${20 + 16 * level}px rgba(255, 77, 109, ${0.4 + 0.25 * level})`
    : orb.shadow;
  const showMode = mode !== null && state !== 'idle';

  return (
    <main className="flex h-screen w-screen items-center justify-center">
      {/* Its own motion is CSS (an entry animation, and transitions for the
          hover lift and the press): the rest state is the style's own, never a
          value an interrupted script animation left behind. */}
      <button
        ref={pillRef}
        type="button"
        data-testid="mic-pill"
        data-shown={shown}
        data-hovered={hovered ? '' : undefined}
        aria-label={`${label}: ${detail}`}
        disabled={inactive}
        onClick={onClick}
        className="relative flex h-14 min-w-[180px] animate-pill-in cursor-default items-center justify-start overflow-hidden rounded-[28px] px-[14px] text-left outline-none transition-transform duration-200 ease-out data-[hovered]:-translate-y-px data-[hovered]:scale-[1.015] data-[hovered]:active:scale-[0.97] active:scale-[0.97]"
        style={{
          background: pill.background,
          border: `0.5px solid ${pill.border}`,
          boxShadow: pill.shadow,
          backdropFilter: 'blur(40px) saturate(180%)',
          WebkitBackdropFilter: 'blur(40px) saturate(180%)',
        }}
        onPointerEnter={(e) => {
          if (e.pointerType !== 'touch') setHovered(true);
        }}
        onPointerLeave={() => setHovered(false)}
        onMouseLeave={() => setHovered(false)}
      >
        <motion.span
          aria-hidden
          className="pointer-events-none absolute top-1/2 -mt-14 h-28 w-28 rounded-full blur-2xl"
          style={{ left: -16, background: orb.glow }}
          initial={false}
          animate={{ opacity: recording ? 0.5 + 0.4 * level : 0.4, scale: recording ? 1 + 0.3 * level : 1 }}
          transition={{ type: 'spring', stiffness: 120, damping: 20 }}
        />
        <span className="relative flex items-center gap-2.5">
          <span className="relative h-10 w-10 shrink-0">
            {recording ? <RecordingRing /> : null}
            <motion.span
              className="absolute inset-0 flex items-center justify-center overflow-hidden rounded-full"
              style={{ background: orb.fill, boxShadow: orbShadow }}
              initial={false}
              animate={{ scale: recording ? 1 + 0.12 * level : 1 }}
              transition={{ type: 'spring', stiffness: 320, damping: 22 }}
            >
              <span
                aria-hidden
                className="absolute inset-0 rounded-full"
                style={{ background: 'linear-gradient(160deg, rgba(255,255,255,0.35) 0%, transparent 50%)' }}
              />
              <AnimatePresence initial={false} onExitComplete={icon.onExitComplete}>
                {icon.visible ? (
                  <motion.span
                    key={shown}
                    className="relative flex items-center justify-center"
                    initial={{ opacity: 0, scale: 0.7 }}
                    animate={{ opacity: 1, scale: 1 }}
                    exit={{ opacity: 0, scale: 0.7 }}
                    transition={{ duration: 0.18, ease: 'easeOut' }}
                  >
                    <OrbIcon shown={shown} level={level} />
                  </motion.span>
                ) : null}
              </AnimatePresence>
            </motion.span>
          </span>
          {/* The labels cross-fade in one grid cell: the current one never waits on an exit. */}
          <span className="grid">
            <AnimatePresence initial={false}>
              <motion.span
                key={`${label}-${state}`}
                className="flex flex-col [grid-area:1/1]"
                initial={{ opacity: 0, y: 4 }}
                animate={{ opacity: 1, y: 0 }}
                exit={{ opacity: 0, y: -4 }}
                transition={{ duration: 0.2, ease: 'easeOut' }}
              >
                <span className="text-[13px] font-medium leading-tight text-white/90">{label}</span>
                <span className="flex items-center gap-1.5 text-[10px] leading-tight tracking-wider text-white/40">
                  {detail}
                  {showMode ? (
                    <>
                      <span className="h-[3px] w-[3px] rounded-full bg-white/20" aria-hidden />
                      <span className="text-[9px] uppercase tracking-widest">{mode}</span>
                    </>
                  ) : null}
                </span>
              </motion.span>
            </AnimatePresence>
          </span>
        </span>
      </button>
    </main>
  );
}
