import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { ArrowRight, CircleCheck, Keyboard, Lock, Mic, Zap } from 'lucide-react';
import { invoke } from '../kit/bridge';
import { cn } from '../kit/cn';
import { useSwap } from '../kit/useSwap';
import { isObject, readInjectionStatus, type Settings } from '../kit/model';
import { usePlatform, type UpdateFn } from '../main/hooks';
import { Logo } from '../widgets/Logo';
import { HotkeyCapture } from './HotkeyCapture';
import { readDevices } from './SettingsPanel';

export const ACCESSIBILITY_POLL_MS = 1500;

function PrimaryButton({
  children,
  onClick,
  secondary,
}: {
  children: ReactNode;
  onClick: () => void;
  secondary?: boolean;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={cn(
        'inline-flex items-center justify-center gap-2 rounded-xl px-5 py-2.5 text-sm font-semibold transition-colors',
        secondary
          ? 'border border-border bg-surface text-fg-muted hover:bg-surface-hover hover:text-fg'
          : 'bg-brand text-white hover:bg-brand-hover',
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

// What a check found: still asking, granted (with an optional note on what
// is used), or missing with the reason in words a user can act on.
type Check = { state: 'checking' } | { state: 'granted'; note?: string } | { state: 'missing'; reason: string };

const CHECKING: Check = { state: 'checking' };
export const NO_MICROPHONE = 'No microphone found — connect one, or choose one in Settings later';
export const NO_XTEST = 'This X display offers no XTEST extension, which Zemti needs to type your words';

function PermissionRow({
  icon,
  title,
  description,
  button,
  check,
  onClick,
}: {
  icon: ReactNode;
  title: string;
  description: string;
  button: string;
  check: Check;
  onClick: () => void;
}) {
  const granted = check.state === 'granted';
  const missing = check.state === 'missing';
  const reason = missing && check.reason !== '' ? check.reason : null;
  const text = reason ?? (granted && check.note ? check.note : description);
  return (
    <div className="flex w-full items-center gap-3 rounded-xl border border-border bg-surface p-3 text-left">
      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-brand/10 text-brand">{icon}</span>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-fg">{title}</p>
        {/* The whole text, on as many lines as it takes: a reason cut short helps nobody. */}
        <p className={cn('break-words text-xs', reason ? 'text-warning' : 'text-fg-subtle')}>
          {text}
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

// Why the web view gave no microphone stream, by the error's name.
function refusalReason(e: unknown): string {
  const name = isObject(e) && typeof e.name === 'string' ? e.name : '';
  switch (name) {
    case 'NotFoundError':
    case 'OverconstrainedError':
    case 'DevicesNotFoundError':
      return NO_MICROPHONE;
    case 'NotAllowedError':
    case 'SecurityError':
    case 'PermissionDeniedError':
      return 'Microphone access was refused — allow Zemti in your privacy settings, then press Allow again';
    case 'NotReadableError':
    case 'AbortError':
    case 'TrackStartError':
      return 'The microphone could not be opened — another app may hold it; press Allow to try again';
    default: {
      const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
      return `The microphone could not be opened${message ? ` (${message})` : ''} — press Allow to try again`;
    }
  }
}

// The microphone as recording finds it: the sound server's own list of inputs.
function micFromDevices(answer: unknown): Check {
  const devices = readDevices(answer);
  if (devices.length === 0) return { state: 'missing', reason: NO_MICROPHONE };
  const chosen = devices.find((d) => d.is_default);
  // No mark: the default input may be something else (an output's monitor),
  // or the sound system could not say which it is (a slow server, PortAudio
  // without a default). Only the missing mark is known.
  if (!chosen) {
    return {
      state: 'missing',
      reason: `No microphone is marked as the default input — choose ${devices[0].name} in Settings later`,
    };
  }
  return { state: 'granted', note: `Using ${chosen.name}` };
}

function PermissionsStep({ platform, onDone }: { platform: string | null; onDone: () => void }) {
  const [mic, setMic] = useState<Check>(CHECKING);
  const [access, setAccess] = useState<Check>(CHECKING);
  const [statusPlatform, setStatusPlatform] = useState<string | null>(null);
  const alive = useRef(true);
  // The platform from the app's information, else from the typing status.
  const where = platform ?? statusPlatform;
  const linux = where === 'linux';

  const check = useCallback(() => {
    invoke('text_injection_status').then(
      (answer) => {
        if (!alive.current) return;
        const s = readInjectionStatus(answer);
        if (s) setStatusPlatform(s.platform);
        // On X11 typing needs the display's XTEST extension, which is what the
        // core reports; elsewhere only macOS asks the user for a permission.
        const needed = s !== null && (s.platform === 'macos' || s.platform === 'linux');
        setAccess(s !== null && (s.accessibility_trusted || !needed) ? { state: 'granted' } : { state: 'missing', reason: '' });
      },
      () => {
        if (alive.current) setAccess({ state: 'missing', reason: '' });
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

  // One question to the sound server at a time.
  const asking = useRef(false);
  const checkDevices = useCallback(() => {
    if (asking.current) return;
    asking.current = true;
    setMic(CHECKING);
    invoke('get_input_devices')
      .then(
        (answer) => micFromDevices(answer),
        (e): Check => ({
          state: 'missing',
          reason: `${typeof e === 'string' ? e : 'The sound server did not answer'} — check that the sound server is running, then check again`,
        }),
      )
      .then((found) => {
        asking.current = false;
        if (alive.current) setMic(found);
      });
  }, []);

  useEffect(() => {
    if (linux) checkDevices();
  }, [linux, checkDevices]);

  const allowMic = async () => {
    if (linux) {
      checkDevices();
      return;
    }
    setMic(CHECKING);
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error('no media access in this window');
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      if (alive.current) setMic({ state: 'granted' });
    } catch (e) {
      if (alive.current) setMic({ state: 'missing', reason: refusalReason(e) });
    }
  };

  const openSettings = () => {
    // X11 has no settings to open: what the display offers is asked again.
    if (linux) {
      check();
      return;
    }
    invoke('open_text_injection_settings').catch(() => undefined);
    setTimeout(() => {
      if (alive.current) check();
    }, 800);
  };

  const ready = mic.state === 'granted' && access.state === 'granted';
  return (
    <>
      <span className="flex h-16 w-16 items-center justify-center rounded-2xl bg-brand/10 text-brand">
        <Mic size={28} aria-hidden />
      </span>
      <div className="flex flex-col gap-2">
        <h1 className="text-2xl font-bold text-fg">{linux ? 'Two quick checks' : 'Two quick permissions'}</h1>
        <p className="text-sm text-fg-muted">
          {linux
            ? 'Zemti needs a microphone to record your voice and the X server’s XTEST extension to type.'
            : 'Zemti needs these to record your voice and inject text.'}
        </p>
      </div>
      <div className="flex w-full flex-col gap-3">
        <PermissionRow
          icon={<Mic size={18} aria-hidden />}
          title="Microphone"
          description={linux && mic.state === 'checking' ? 'Looking for a microphone…' : 'Required — to record your voice'}
          button={linux ? 'Check again' : 'Allow'}
          check={mic}
          onClick={allowMic}
        />
        {linux ? (
          <PermissionRow
            icon={<Keyboard size={18} aria-hidden />}
            title="Typing"
            description="Zemti types your words through the X server’s XTEST extension"
            button="Check again"
            check={access.state === 'missing' ? { state: 'missing', reason: NO_XTEST } : access}
            onClick={openSettings}
          />
        ) : (
          <PermissionRow
            icon={<Keyboard size={18} aria-hidden />}
            title="Allow Typing"
            description="Let Zemti type your words. Open Settings and turn Zemti ON."
            button="Open Settings"
            check={access}
            onClick={openSettings}
          />
        )}
      </div>
      {/* Never a dead end: what is missing is reported again at the first dictation. */}
      <PrimaryButton onClick={onDone} secondary={!ready}>
        {ready ? "Let's go!" : 'Continue anyway'} <ArrowRight size={16} aria-hidden />
      </PrimaryButton>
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
  // Where the program runs decides what the permissions step asks for; asked
  // at once, so that it is known before that step shows.
  const platform = usePlatform();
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
    content = <PermissionsStep platform={platform} onDone={onComplete} />;
  }

  // On a short screen the indicator's pill, always on top 96 px above the
  // screen's bottom, lies over the lower part of the centred main window: the
  // steps keep clear of the window's lowest 160 px so no button sits under it.
  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center overflow-y-auto bg-bg px-6 pb-40 pt-8 text-fg">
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
