import type { ReactNode } from 'react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { AnimatePresence } from 'framer-motion';
import { Settings as SettingsIcon, WifiOff } from 'lucide-react';
import { invoke, listen } from '../kit/bridge';
import { readMode } from '../kit/model';
import { HotkeyCapture } from '../settings/HotkeyCapture';
import { OnboardingView } from '../settings/OnboardingView';
import { SettingsPanel } from '../settings/SettingsPanel';
import { UpdateButton } from '../settings/UpdateButton';
import { Logo } from '../widgets/Logo';
import { ModeToggle } from '../widgets/ModeToggle';
import { ModelCard } from '../widgets/ModelCard';
import { StatusOrb } from '../widgets/StatusOrb';
import { Switch } from '../widgets/Switch';
import { TranscriptCard } from '../widgets/TranscriptCard';
import { formatHotkey } from '../widgets/formatHotkey';
import {
  useAppState,
  useCloudStatus,
  useDictationEvents,
  useModelStatus,
  usePlatform,
  useSettings,
  type SaveIssue,
  type UpdateFn,
} from './hooks';
import { usePillClearance } from './pillClearance';
import { SettingsNotice, useSettingsNotice } from './SettingsNotice';
import { fallbackLabel, ToastArea, type ToastData, type ToastVariant } from './Toast';

export const INJECTION_TOAST =
  "Zemti cannot type. To fix: open settings, remove Zemti using the '-' button, and add again with '+' turn it back ON.";
// X11 has no permission to grant: typing needs the display's XTEST extension.
export const NO_XTEST_TOAST =
  'Zemti cannot type: this X display offers no XTEST extension. Start Zemti on an X server that has XTEST turned on (Xorg and Xvfb have it by default).';
export const TOO_SHORT_TOAST = "Didn't catch that — try speaking a little longer.";

// What the user is told about a change that was not stored.
function saveIssueText(issue: SaveIssue): string {
  const hotkey = issue.changes.hotkey !== undefined;
  if (issue.held) {
    return hotkey
      ? `${formatHotkey(issue.now.hotkey)} is your hotkey until Zemti quits: it could not be saved (${issue.reason}).`
      : `Your settings could not be saved (${issue.reason}). They are in use until Zemti quits.`;
  }
  return hotkey
    ? `The hotkey stays ${formatHotkey(issue.now.hotkey)}: ${issue.reason}`
    : `Your change could not be saved: ${issue.reason}`;
}

// A rejected write is rolled back by useSettings, which reports it (shown as
// a toast); the control shows the old value again.
const quiet = (p: Promise<void>) => {
  p.catch(() => undefined);
};

function FooterRow({ label, description, children }: { label: string; description: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <p className="text-sm font-medium text-fg">{label}</p>
        <p className="break-words text-xs text-fg-subtle">{description}</p>
      </div>
      {children}
    </div>
  );
}

export function App() {
  const { settings, loading, issue, update } = useSettings();
  // The setup, once finished, stays finished for this run, whether or not
  // its end could be stored.
  const [setupDone, setSetupDone] = useState(false);
  const { state, mode } = useAppState();
  const events = useDictationEvents();
  const model = useModelStatus();
  const cloud = useCloudStatus();
  const settingsNotice = useSettingsNotice();
  const platform = usePlatform();
  // On a short screen the always-on-top pill lies over the window's bottom:
  // the main view and the settings keep clear of it.
  const clearance = usePillClearance();
  const [toast, setToast] = useState<ToastData | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const toastId = useRef(0);
  // The toast on screen and the dictation it came from (one per recording).
  const shown = useRef<{ variant: ToastVariant; dictation: number } | null>(null);
  const dictation = useRef(0);

  // Declared before the toasts' effects: a new recording is counted before
  // the toasts of the same render are weighed.
  useEffect(() => {
    if (state === 'recording') dictation.current += 1;
  }, [state]);

  const show = useCallback((t: Omit<ToastData, 'id'>) => {
    // A fallback's news never hides why the same dictation typed nothing.
    // Its event and the error often arrive in one render, whose effects run
    // in their written order, not in the events' order.
    const now = shown.current;
    if (t.variant === 'info' && now?.variant === 'error' && now.dictation === dictation.current) return;
    shown.current = { variant: t.variant, dictation: dictation.current };
    toastId.current += 1;
    setToast({ ...t, id: toastId.current });
  }, []);

  const { clearErrors } = events;
  const dismiss = useCallback(() => {
    shown.current = null;
    setToast(null);
    clearErrors();
  }, [clearErrors]);

  useEffect(() => {
    if (events.error) show({ variant: 'error', message: events.error });
  }, [events.error, show]);

  useEffect(() => {
    if (issue) show({ variant: issue.held ? 'warning' : 'error', message: saveIssueText(issue) });
  }, [issue, show]);

  useEffect(() => {
    if (events.tooShortAt !== null) show({ variant: 'warning', message: TOO_SHORT_TOAST });
  }, [events.tooShortAt, show]);

  useEffect(() => {
    const f = events.fallback;
    if (f) show({ variant: 'info', message: `Switched to ${f.to} mode (${fallbackLabel(f.reason)})` });
  }, [events.fallback, show]);

  useEffect(() => {
    const message = events.injectionError;
    if (message && /clipboard/i.test(message)) {
      // Dictated text that could not be typed where it belonged: the core's
      // sentence tells the user it is on the clipboard.
      show({ variant: 'error', message });
    } else if (message && platform === 'linux') {
      show({ variant: 'error', message: NO_XTEST_TOAST });
    } else if (message && platform !== 'macos') {
      // Only the Mac has settings to open; elsewhere the core's own words.
      show({ variant: 'error', message });
    } else if (message) {
      show({
        variant: 'error',
        message: INJECTION_TOAST,
        action: {
          label: 'Open Settings',
          handler: () => {
            invoke('open_text_injection_settings').catch((e) =>
              console.error('Failed to open accessibility settings:', e),
            );
          },
        },
      });
    }
  }, [events.injectionError, platform, show]);

  // Model status follows the configured model once the settings are known.
  const { load: loadModel } = model;
  useEffect(() => {
    if (!loading) void loadModel();
  }, [loading, settings.local_model, loadModel]);

  useEffect(() => {
    if (loading) return;
    document.documentElement.classList.toggle('light', settings.theme === 'light');
  }, [loading, settings.theme]);

  // The tray writes the mode through the same path as the page's own controls.
  const updateRef = useRef<UpdateFn>(update);
  updateRef.current = update;
  useEffect(() => {
    let disposed = false;
    let unsub: (() => void) | null = null;
    listen('tray-set-mode', ({ payload }) => {
      const m = readMode(payload);
      if (m && !disposed) quiet(updateRef.current({ mode: m }));
    }).then(
      (u) => {
        if (disposed) u();
        else unsub = u;
      },
      () => undefined,
    );
    return () => {
      disposed = true;
      unsub?.();
    };
  }, []);

  if (loading) {
    return (
      <div className="flex h-screen w-screen items-center justify-center bg-bg">
        <p className="text-sm text-fg-subtle">Loading…</p>
      </div>
    );
  }

  // A settings file that could not be read is told above the toasts, on the
  // setup screens as on the main view, until dismissed.
  const toastArea = (
    <ToastArea toast={toast} onDismiss={dismiss}>
      {settingsNotice.notice ? (
        <SettingsNotice notice={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
      ) : null}
    </ToastArea>
  );

  if (settings.first_run && !setupDone) {
    const complete = () => {
      setSetupDone(true);
      quiet(update({ first_run: false }));
    };
    return (
      <>
        {toastArea}
        <OnboardingView settings={settings} update={update} onComplete={complete} />
      </>
    );
  }

  const showModelCard = !model.status || !model.status.installed || model.progress !== null;
  const local = settings.mode === 'local';

  return (
    <div className="flex h-screen w-screen flex-col overflow-hidden bg-bg text-fg" style={{ paddingBottom: clearance }}>
      {toastArea}
      <header className="flex items-center justify-between gap-3 border-b border-border px-6 py-4">
        <div className="flex min-w-0 items-center gap-3">
          <Logo size={28} />
          <UpdateButton />
        </div>
        <div className="flex items-center gap-2">
          {!cloud.available ? (
            <span className="inline-flex items-center gap-1 rounded-full border border-border bg-surface px-2 py-0.5 text-[11px] text-fg-muted">
              <WifiOff size={10} aria-hidden />
              {cloud.online ? 'no key' : 'offline'}
            </span>
          ) : null}
          <ModeToggle
            size="sm"
            value={settings.mode}
            onChange={(m) => quiet(update({ mode: m }))}
            disabled={state !== 'idle'}
          />
          <button
            type="button"
            aria-label="Open settings"
            onClick={() => setSettingsOpen(true)}
            className="rounded-lg p-1.5 text-fg-muted transition-colors hover:bg-surface-hover hover:text-fg"
          >
            <SettingsIcon size={16} aria-hidden />
          </button>
        </div>
      </header>
      {showModelCard ? (
        <div className="px-6 pt-4">
          <ModelCard status={model.status} progress={model.progress} onDownload={model.download} loading={model.loading} />
        </div>
      ) : null}
      <main className="flex min-h-0 flex-1 flex-col items-center justify-center gap-8 overflow-y-auto px-6">
        <StatusOrb state={state} mode={mode} hotkey={settings.hotkey} />
        <AnimatePresence mode="wait">
          {events.latest ? <TranscriptCard key={events.latest.receivedAt} result={events.latest} /> : null}
        </AnimatePresence>
      </main>
      <footer className="flex flex-col gap-2.5 border-t border-border px-6 py-3">
        <FooterRow
          label="Hotkey"
          description={
            settings.hotkey_mode === 'toggle' ? 'Press once to start, again to stop' : 'Hold while speaking, release to stop'
          }
        >
          <HotkeyCapture compact value={settings.hotkey} onChange={(hotkey) => quiet(update({ hotkey }))} />
        </FooterRow>
        <FooterRow
          label="AI Polish"
          description={
            local ? 'Disabled in Local Mode to guarantee 100% offline privacy' : 'Use cloud AI to perfect grammar and flow'
          }
        >
          <Switch
            size="sm"
            label="AI Polish"
            checked={local ? false : settings.cleanup_llm_polish}
            disabled={local}
            onChange={(v) => quiet(update({ cleanup_llm_polish: v }))}
          />
        </FooterRow>
      </footer>
      <AnimatePresence>
        {settingsOpen ? (
          <SettingsPanel
            key="settings"
            settings={settings}
            update={update}
            onClose={() => setSettingsOpen(false)}
            clearance={clearance}
          />
        ) : null}
      </AnimatePresence>
    </div>
  );
}
