import { motion } from 'framer-motion';
import { cn } from '../kit/cn';

interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  label?: string;
  size?: 'sm' | 'md';
}

export function Switch({ checked, onChange, disabled = false, label, size = 'md' }: SwitchProps) {
  const sm = size === 'sm';
  const track = sm ? { w: 32, h: 18 } : { w: 40, h: 24 };
  const knob = sm ? 14 : 20;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
      className={cn(
        'relative shrink-0 rounded-full transition-colors',
        checked ? 'bg-brand' : 'bg-surface-hover shadow-[inset_0_0_0_1px_var(--border)]',
        disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer',
      )}
      style={{ width: track.w, height: track.h }}
    >
      <motion.span
        aria-hidden
        className="absolute left-[2px] rounded-full bg-white shadow-sm"
        style={{ width: knob, height: knob, top: (track.h - knob) / 2 }}
        initial={false}
        animate={{ x: checked ? track.w - knob - 4 : 0 }}
        transition={{ type: 'spring', stiffness: 500, damping: 35 }}
      />
    </button>
  );
}
