import { motion } from 'framer-motion';
import { Cloud, Lock } from 'lucide-react';
import { cn } from '../kit/cn';
import type { Mode } from '../kit/model';

interface ModeToggleProps {
  value: Mode;
  onChange: (mode: Mode) => void;
  size?: 'sm' | 'md';
  disabled?: boolean;
}

const OPTIONS = [
  { value: 'local' as const, label: 'Local', Icon: Lock },
  { value: 'cloud' as const, label: 'Cloud', Icon: Cloud },
];

export function ModeToggle({ value, onChange, size = 'md', disabled = false }: ModeToggleProps) {
  const sm = size === 'sm';
  const iconSize = sm ? 12 : 14;
  return (
    <div
      role="radiogroup"
      aria-label="Transcription mode"
      aria-disabled={disabled || undefined}
      className={cn(
        'relative inline-flex rounded-full border border-border bg-surface p-1',
        disabled && 'pointer-events-none opacity-50',
      )}
    >
      <motion.div
        aria-hidden
        className={cn('absolute bottom-1 top-1 left-1 rounded-full', value === 'local' ? 'bg-local' : 'bg-cloud')}
        style={{ width: 'calc(50% - 4px)' }}
        initial={false}
        animate={{ x: value === 'local' ? '0%' : '100%' }}
        transition={{ type: 'spring', stiffness: 500, damping: 35 }}
      />
      {OPTIONS.map(({ value: v, label, Icon }) => {
        const checked = v === value;
        return (
          <button
            key={v}
            type="button"
            role="radio"
            aria-checked={checked}
            disabled={disabled}
            onClick={() => onChange(v)}
            className={cn(
              'relative z-10 flex flex-1 items-center justify-center gap-1.5 rounded-full font-medium transition-colors',
              sm ? 'px-3 py-1.5 text-xs' : 'px-4 py-2 text-sm',
              checked ? 'text-white' : 'text-fg-muted hover:text-fg',
            )}
          >
            <Icon size={iconSize} aria-hidden />
            {label}
          </button>
        );
      })}
    </div>
  );
}
