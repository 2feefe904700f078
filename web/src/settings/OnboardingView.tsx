import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { ArrowRight, CircleCheck, Keyboard, Lock, Mic, Zap } from 'lucide-react';
import { invoke } from '../kit/bridge';
import { cn } from '../kit/cn';
import { useSwap } from '../kit/useSwap';
import { readInjectionStatus, type Settings } from '../kit/model';
import type { UpdateFn } from '../main/hooks';
import { Logo } from '../widgets/Logo';
import { HotkeyCapture } from './HotkeyCapture';

export const ACCESSIBILITY_POLL_MS = 1500;

function PrimaryButton({ children, onClick, disabled }: { children: ReactNode; onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className={cn(
        'inline-flex items-center justify-center gap-2 rounded-xl px-5 py-2.5 text-sm font-semibold transition-colors',
        disabled ? 'cursor-not-allowed bg-surface text-fg-muted' : 'bg-brand text-white hover:bg-brand-hover',
      )}
    >
      {children}
    </button>
  );
}

function Chip({ icon, label }: { icon: ReactNode; label: string }) {
  return (
    <span className="inline-flex items-center gap-1.5 rounded-full border border-border bg-surface px-3 py-1 text-xs text-fg-muted">
      {icon}
      {label}
    </span>
  );
}

function PermissionRow({
  icon,
  title,
  description,
  button,
  granted,
  onClick,
}: {
  icon: ReactNode;
  title: string;
  description: string;
  button: string;
  granted: boolean;
  onClick: () => void;
}) {
  return (
    <div className="flex w-full items-center gap-3 rounded-xl border border-border bg-surface p-3 text-left">
      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-brand/10 text-brand">{icon}</span>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-fg">{title}</p>
        <p className="truncate text-xs text-fg-subtle" title={description}>
          {description}
        </p>
      </div>
      {granted ? (
        <CircleCheck size={20} className="shrink-0 text-success" role="img" aria-label={`${title} granted`} />
      ) : (
        <button
          type="button"
          onClick={onClick}
          className="shrink-0 rounded-lg bg-brand px-3 py-1.5 text-xs font-semibold text-white hover:bg-brand-hover"
        >
          {button}
        </button>
      )}
    </div>
  );
}

function PermissionsStep({ onDone }: { onDone: () => void }) {
  const [mic, setMic] = useState(false);
  const [access, setAccess] = useState(false);
  const alive = useRef(true);

  const check = useCallback(() => {
    invoke('text_injection_status').then(
      (answer) => {
        if (!alive.current) return;
        const s = readInjectionStatus(answer);
        setAccess(s !== null && (s.platform !== 'macos' || s.accessibility_trusted));
      },
      () => {
        if (alive.current) setAccess(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    check();
    const timer = setInterval(check, ACCESSIBILITY_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [check]);

  const allowMic = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      setMic(true);
    } catch {
      // Refused: the row keeps its button.
    }
  };

  const openSettings = () => {
    invoke('open_text_injection_settings').catch(() => undefined);
    setTimeout(() => {
      if (alive.current) check();
    }, 800);
  };

  return (
    <>
      <span className="flex h-16 w-16 items-center justify-center rounded-2xl bg-brand/10 text-brand">
        <Mic size={28} aria-hidden />
      </span>
      <div className="flex flex-col gap-2">
        <h1 className="text-2xl font-bold text-fg">Two quick permissions</h1>
        <p className="text-sm text-fg-muted">Zemti needs these to record your voice and inject text.</p>
      </div>
      <div className="flex w-full flex-col gap-3">
        <PermissionRow
          icon={<Mic size={18} aria-hidden />}
          title="Microphone"
          description="Required — to record your voice"
          button="Allow"
          granted={mic}
          onClick={allowMic}
        />
        <PermissionRow
          icon={<Keyboard size={18} aria-hidden />}
          title="Allow Typing"
          description="Let Zemti type your words. Open Settings and turn Zemti ON."
          button="Open Settings"
          granted={access}
          onClick={openSettings}
        />
      </div>
      {mic && access ? (
        <PrimaryButton onClick={onDone}>
          Let's go! <ArrowRight size={16} aria-hidden />
        </PrimaryButton>
      ) : (
        <PrimaryButton onClick={() => undefined} disabled>
          Grant both permissions
        </PrimaryButton>
      )}
    </>
  );
}

export function OnboardingView({
  settings,
  update,
  onComplete,
}: {
  settings: Settings;
  update: UpdateFn;
  onComplete: () => void;
}) {
  const [step, setStep] = useState(0);
  const next = () => setStep((s) => Math.min(2, s + 1));
  // The old step leaves before the next one enters; a quick second click on a
  // leaving step's button may move on again.
  const page = useSwap(step);

  let content: ReactNode;
  if (step === 0) {
    content = (
      <>
        <Logo size={64} markOnly />
        <div className="flex flex-col gap-3">
          <h1 className="text-3xl font-bold text-fg">Welcome to Zemti</h1>
          <p className="text-sm leading-relaxed text-fg-muted">
            Voice that finally gets out of your way.
            <br />
            Private, fast, works everywhere.
          </p>
        </div>
        <div className="flex flex-wrap justify-center gap-2">
          <Chip icon={<Lock size={13} aria-hidden />} label="100% offline option" />
          <Chip icon={<Zap size={13} aria-hidden />} label="Sub-300ms cloud" />
          <Chip icon={<Mic size={13} aria-hidden />} label="Any app" />
        </div>
        <PrimaryButton onClick={next}>
          Get started <ArrowRight size={16} aria-hidden />
        </PrimaryButton>
      </>
    );
  } else if (step === 1) {
    content = (
      <>
        <span className="flex h-16 w-16 items-center justify-center rounded-2xl bg-brand/10 text-brand">
          <Keyboard size={28} aria-hidden />
        </span>
        <div className="flex flex-col gap-2">
          <h1 className="text-2xl font-bold text-fg">Choose your hotkey</h1>
          <p className="text-sm leading-relaxed text-fg-muted">
            This key starts and stops dictation from anywhere on your computer. The default is backtick (`) but you can
            change it below.
          </p>
        </div>
        <div className="flex flex-col items-center gap-2">
          <p className="text-xs text-fg-subtle">Click to capture a new shortcut</p>
          <HotkeyCapture value={settings.hotkey} onChange={(hotkey) => update({ hotkey }).catch(() => undefined)} />
          <p className="text-xs text-fg-subtle">Press the button above to set a different key anytime you want.</p>
        </div>
        <PrimaryButton onClick={next}>
          That's my hotkey <ArrowRight size={16} aria-hidden />
        </PrimaryButton>
      </>
    );
  } else {
    content = <PermissionsStep onDone={onComplete} />;
  }

  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center overflow-y-auto bg-bg px-6 py-8 text-fg">
      <div className="flex w-full max-w-sm flex-col items-center gap-8 text-center">
        <div className="flex items-center gap-2" aria-label={`Step ${step + 1} of 3`} role="img">
          {[0, 1, 2].map((i) => (
            <motion.span
              key={i}
              className="h-2 rounded-full"
              initial={false}
              animate={{ width: i === step ? 24 : 8, backgroundColor: i === step ? '#6366F1' : '#262629' }}
              transition={{ type: 'spring', stiffness: 400, damping: 30 }}
            />
          ))}
        </div>
        <AnimatePresence initial={false} onExitComplete={page.onExitComplete}>
          {page.visible ? (
            <motion.div
              key={step}
              className="flex w-full flex-col items-center gap-6"
              initial={{ opacity: 0, y: 12 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -12 }}
              transition={{ type: 'spring', stiffness: 300, damping: 25 }}
            >
              {content}
            </motion.div>
          ) : null}
        </AnimatePresence>
      </div>
    </div>
  );
}
