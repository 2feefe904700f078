import { useEffect, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { CircleAlert, Info, X } from 'lucide-react';
import { cn } from '../kit/cn';

export type ToastVariant = 'info' | 'warning' | 'error';

export interface ToastData {
  id: number;
  message: string;
  variant: ToastVariant;
  action?: { label: string; handler: () => void };
}

export const TOAST_LIFE_MS = 4000;

const FALLBACK_LABELS: Record<string, string> = {
  no_api_key: 'no API key',
  offline: 'offline',
  model_missing: 'missing local model',
  local_failed: 'local failed',
  cloud_failed: 'cloud failed',
};

export function fallbackLabel(reason: string): string {
  return Object.prototype.hasOwnProperty.call(FALLBACK_LABELS, reason) ? FALLBACK_LABELS[reason] : reason;
}

function Toast({ toast, onDismiss }: { toast: ToastData; onDismiss: () => void }) {
  useEffect(() => {
    const timer = setTimeout(onDismiss, TOAST_LIFE_MS);
    return () => clearTimeout(timer);
    // A new id is a new card with its own time.
  }, [toast.id]);

  return (
    <NoticeCard variant={toast.variant} dismissLabel="Dismiss" onDismiss={onDismiss}>
      <div className="min-w-0 flex-1">
        <p className="break-words text-sm text-fg">{toast.message}</p>
        {toast.action ? (
          <button
            type="button"
            className="mt-1.5 text-sm font-semibold text-brand hover:text-brand-hover"
            onClick={() => {
              toast.action?.handler();
              onDismiss();
            }}
          >
            {toast.action.label}
          </button>
        ) : null}
      </div>
    </NoticeCard>
  );
}

/** A card of the toast area: the variant's icon, the body (`children`) and a close button. */
export function NoticeCard({
  variant,
  dismissLabel,
  onDismiss,
  children,
}: {
  variant: ToastVariant;
  dismissLabel: string;
  onDismiss: () => void;
  children: ReactNode;
}) {
  const icon =
    variant === 'info' ? (
      <Info size={16} className="text-fg-muted" aria-hidden />
    ) : (
      <CircleAlert size={16} className={variant === 'warning' ? 'text-warning' : 'text-danger'} aria-hidden />
    );
  return (
    <motion.div
      data-variant={variant}
      className={cn(
        'pointer-events-auto flex w-full max-w-sm items-start gap-3 rounded-xl border bg-surface px-3.5 py-3 shadow-lg shadow-black/20',
        variant === 'info' && 'border-border',
        variant === 'warning' && 'border-warning/40',
        variant === 'error' && 'border-danger/40',
      )}
      initial={{ opacity: 0, y: -10, scale: 0.96 }}
      animate={{ opacity: 1, y: 0, scale: 1 }}
      exit={{ opacity: 0, y: -10, scale: 0.96 }}
      transition={{ type: 'spring', stiffness: 400, damping: 28 }}
    >
      <span className="mt-0.5 shrink-0">{icon}</span>
      {children}
      <button
        type="button"
        aria-label={dismissLabel}
        onClick={onDismiss}
        className="shrink-0 rounded p-0.5 text-fg-subtle transition-colors hover:bg-surface-hover hover:text-fg"
      >
        <X size={14} aria-hidden />
      </button>
    </motion.div>
  );
}

/** The toast, below a standing notice (`children`) when there is one. */
export function ToastArea({
  toast,
  onDismiss,
  children,
}: {
  toast: ToastData | null;
  onDismiss: () => void;
  children?: ReactNode;
}) {
  return (
    <div
      aria-live="polite"
      role="status"
      className="pointer-events-none fixed inset-x-0 top-4 z-50 flex flex-col items-center gap-2 px-4"
    >
      {children}
      <AnimatePresence>{toast ? <Toast key={toast.id} toast={toast} onDismiss={onDismiss} /> : null}</AnimatePresence>
    </div>
  );
}
