import type { ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { Check, LoaderCircle, Mic } from 'lucide-react';
import { useAudioLevel } from '../kit/useAudioLevel';
import { useSwap } from '../kit/useSwap';
import type { DictationState, Mode } from '../kit/model';
import { formatHotkey } from './formatHotkey';

interface StatusOrbProps {
  state: DictationState;
  mode: Mode | null;
  hotkey: string;
}

const GLASS =
  'relative flex h-14 w-14 items-center justify-center rounded-full border border-white/10 shadow-[0_8px_24px_rgba(0,0,0,0.25)] backdrop-blur-md';
const GLASS_FILL = { background: 'linear-gradient(180deg, rgba(255,255,255,0.08), rgba(255,255,255,0.02))' };

function ModeDot({ mode, labelled }: { mode: Mode | null; labelled?: boolean }) {
  if (!mode) return null;
  return (
    <span
      className={`absolute bottom-0.5 right-0.5 h-2.5 w-2.5 rounded-full ring-2 ring-[var(--bg)] ${mode === 'local' ? 'bg-local' : 'bg-cloud'}`}
      {...(labelled ? { role: 'img', 'aria-label': `${mode} mode` } : { 'aria-hidden': true })}
    />
  );
}

// The idle halo rests at 40 %: an endless breath would redraw the blurred
// glass disc above it on every frame for as long as the program idles.
function RestingHalo() {
  return (
    <div
      aria-hidden
      className="absolute h-16 w-16 rounded-full opacity-40"
      style={{ background: 'radial-gradient(circle, rgba(76,201,240,0.15) 0%, rgba(76,201,240,0) 70%)' }}
    />
  );
}

function IdleVisual() {
  return (
    <motion.div key="idle" className="relative flex items-center justify-center" exit={{ opacity: 0, scale: 0.8, transition: { duration: 0.15 } }}>
      <RestingHalo />
      <motion.div
        className={GLASS}
        style={GLASS_FILL}
        initial={{ scale: 0.8, opacity: 0 }}
        animate={{ scale: 1, opacity: 1 }}
        transition={{ type: 'spring', stiffness: 350, damping: 25 }}
      >
        <Mic size={18} strokeWidth={1.8} className="text-fg-muted" aria-hidden />
      </motion.div>
    </motion.div>
  );
}

function RecordingVisual({ level, mode }: { level: number; mode: Mode | null }) {
  const r = 0.92 + 0.6 * level;
  const s = 0.3 + 0.5 * level;
  return (
    <motion.div
      key="recording"
      className="relative flex items-center justify-center"
      initial={{ scale: 0.5, opacity: 0 }}
      animate={{ scale: 1, opacity: 1 }}
      exit={{ scale: 1.1, opacity: 0, transition: { duration: 0.2 } }}
      transition={{ type: 'spring', stiffness: 350, damping: 22 }}
    >
      <motion.div
        aria-hidden
        className="absolute h-16 w-16 rounded-full blur-md"
        style={{ background: 'radial-gradient(circle, rgba(76,201,240,0.6) 0%, rgba(114,9,183,0.3) 100%)' }}
        animate={{ scale: 1.15 * r, opacity: 0.4 * s }}
        transition={{ type: 'spring', stiffness: 200, damping: 15 }}
      />
      <div className="relative h-14 w-14">
        <motion.div
          aria-hidden
          className="absolute inset-0 animate-blob overflow-hidden"
          style={{
            background:
              'radial-gradient(circle at 30% 30%, rgba(76,201,240,1) 0%, rgba(67,97,238,1) 45%, rgba(114,9,183,1) 85%)',
            boxShadow: 'inset 0 -6px 14px rgba(40,0,90,0.45), inset 0 4px 10px rgba(255,255,255,0.25)',
          }}
          animate={{ scale: r, opacity: 0.85 + 0.15 * level }}
          transition={{ type: 'spring', stiffness: 400, damping: 16 }}
        >
          <div
            className="absolute inset-0"
            style={{ background: 'linear-gradient(160deg, rgba(255,255,255,0.45) 0%, rgba(255,255,255,0) 55%)' }}
          />
        </motion.div>
        <ModeDot mode={mode} labelled />
      </div>
    </motion.div>
  );
}

function ProcessingVisual({ mode }: { mode: Mode | null }) {
  return (
    <motion.div
      key="processing"
      className={GLASS}
      style={GLASS_FILL}
      initial={{ scale: 0.8, opacity: 0 }}
      animate={{ scale: 1, opacity: 1 }}
      exit={{ scale: 0.8, opacity: 0 }}
      transition={{ duration: 0.15 }}
    >
      <LoaderCircle size={22} strokeWidth={2.5} className="animate-rotate text-brand" aria-hidden />
      <ModeDot mode={mode} />
    </motion.div>
  );
}

function DoneVisual({ mode }: { mode: Mode | null }) {
  return (
    <motion.div
      key="done"
      className="relative flex h-14 w-14 items-center justify-center rounded-full bg-success"
      style={{ boxShadow: '0 4px 20px rgba(34,197,94,0.3)' }}
      initial={{ scale: 0 }}
      animate={{ scale: 1 }}
      exit={{ scale: 0.8, opacity: 0, transition: { duration: 0.15 } }}
      transition={{ type: 'spring', stiffness: 500, damping: 20 }}
    >
      <Check size={24} strokeWidth={3} className="text-white" aria-hidden />
      <ModeDot mode={mode} />
    </motion.div>
  );
}

function visualFor(state: DictationState, level: number, mode: Mode | null) {
  if (state === 'recording') return <RecordingVisual key="recording" level={level} mode={mode} />;
  if (state === 'processing') return <ProcessingVisual key="processing" mode={mode} />;
  if (state === 'done') return <DoneVisual key="done" mode={mode} />;
  return <IdleVisual key="idle" />;
}

export function StatusOrb({ state, mode, hotkey }: StatusOrbProps) {
  const level = useAudioLevel(state === 'recording', 30, 0.35);

  // The old visual leaves before the new one enters.
  const stage = useSwap(state);

  let first: string;
  let second: ReactNode = null;
  if (state === 'recording') {
    first = 'Listening…';
    second = mode === 'local' ? '🔒 Private' : '⚡ Cloud';
  } else if (state === 'processing') {
    first = 'Processing…';
  } else if (state === 'done') {
    first = 'Done';
    second = 'Inserted at cursor';
  } else {
    first = 'Ready';
    second = (
      <>
        <kbd className="rounded border border-border bg-surface px-1.5 py-0.5 font-mono text-[10px] text-fg-muted">
          {formatHotkey(hotkey)}
        </kbd>{' '}
        to dictate
      </>
    );
  }

  return (
    <div className="flex flex-col items-center gap-4" data-testid="status-orb" data-state={state}>
      <div className="flex h-[88px] w-[88px] items-center justify-center">
        <AnimatePresence initial={false} onExitComplete={stage.onExitComplete}>
          {stage.visible ? visualFor(state, level, mode) : null}
        </AnimatePresence>
      </div>
      {/* The texts cross-fade: the leaving one shares the grid cell with the
          entering one, so the current text never waits on an exit. */}
      <div className="grid justify-items-center">
        <AnimatePresence initial={false}>
          <motion.div
            key={state}
            className="flex flex-col items-center gap-1 text-center [grid-area:1/1]"
            initial={{ opacity: 0, y: 4 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -4 }}
            transition={{ duration: 0.15 }}
          >
            <p className="text-[15px] font-medium text-fg">{first}</p>
            {second ? <p className="text-xs text-fg-subtle">{second}</p> : null}
          </motion.div>
        </AnimatePresence>
      </div>
    </div>
  );
}
