import { useEffect, useRef, useState } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { Keyboard, X } from 'lucide-react';
import { cn } from '../kit/cn';
import { useSwap } from '../kit/useSwap';
import { formatHotkey } from '../widgets/formatHotkey';

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS', 'AltGraph']);

/**
 * The accelerator text for a key press while capturing: "cancel" for a plain
 * Escape, null for a modifier pressed alone.
 */
export function acceleratorFor(e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'>): string | 'cancel' | null {
  if (e.key === 'Escape' && !e.metaKey && !e.ctrlKey && !e.shiftKey) return 'cancel';
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.metaKey || e.ctrlKey) parts.push('CommandOrControl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  let key = e.key;
  if (key === ' ') key = 'Space';
  else if (key === '`') key = 'Backquote';
  else if ([...key].length === 1) key = key.toUpperCase();
  if (!key) return null;
  parts.push(key);
  return parts.join('+');
}

interface HotkeyCaptureProps {
  value: string;
  onChange: (accelerator: string) => void;
  compact?: boolean;
}

export function HotkeyCapture({ value, onChange, compact = false }: HotkeyCaptureProps) {
  const [capturing, setCapturing] = useState(false);
  const ref = useRef<HTMLButtonElement>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (!capturing) return undefined;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const acc = acceleratorFor(e);
      if (acc === null) return;
      setCapturing(false);
      if (acc !== 'cancel') onChangeRef.current(acc);
    };
    const onMouse = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      setCapturing(false);
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onMouse, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onMouse, true);
    };
  }, [capturing]);

  const icon = compact ? 12 : 14;
  // The old face leaves before the new one enters.
  const faceKey = capturing ? 'capturing' : 'value';
  const face = useSwap(faceKey);
  return (
    <button
      ref={ref}
      type="button"
      aria-label={capturing ? 'Press any key' : `Hotkey ${formatHotkey(value)}, click to change`}
      onClick={() => {
        if (!capturing) setCapturing(true);
      }}
      className={cn(
        'inline-flex shrink-0 items-center rounded-lg border font-mono transition-colors',
        compact ? 'gap-1.5 px-2.5 py-1 text-xs' : 'gap-2 px-3 py-1.5 text-sm',
        capturing
          ? 'border-brand bg-brand/10 text-brand'
          : 'border-border bg-surface text-fg hover:border-fg-subtle hover:bg-surface-hover',
      )}
    >
      <AnimatePresence initial={false} onExitComplete={face.onExitComplete}>
        {face.visible ? (
          <motion.span
            key={faceKey}
            className="inline-flex items-center gap-[inherit]"
            initial={{ opacity: 0, scale: 0.95 }}
            animate={{ opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 0.95 }}
            transition={{ duration: 0.12 }}
          >
            <Keyboard size={icon} aria-hidden />
            <span>{capturing ? 'Press any key…' : formatHotkey(value)}</span>
            {capturing ? <X size={compact ? 10 : 12} aria-hidden /> : null}
          </motion.span>
        ) : null}
      </AnimatePresence>
    </button>
  );
}
