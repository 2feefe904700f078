import { useEffect, useState, type ReactNode } from 'react';
import { motion } from 'framer-motion';
import { Check, Info, Keyboard, Mic, X } from 'lucide-react';
import { invoke } from '../kit/bridge';
import { cn } from '../kit/cn';
import { isObject, type Settings } from '../kit/model';
import type { UpdateFn } from '../main/hooks';
import { ModeToggle } from '../widgets/ModeToggle';
import { Switch } from '../widgets/Switch';
import { HotkeyCapture } from './HotkeyCapture';

// A rejected write is rolled back by the settings hook; nothing more to show.
const quiet = (p: Promise<void>) => {
  p.catch(() => undefined);
};

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h3 className="text-[11px] font-semibold uppercase tracking-wider text-fg-subtle">{title}</h3>
      {children}
    </section>
  );
}

export function SettingsRow({ label, description, children }: { label: string; description?: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <p className="text-sm font-medium text-fg">{label}</p>
        {description ? <p className="break-words text-xs text-fg-subtle">{description}</p> : null}
      </div>
      {children}
    </div>
  );
}

export function SegmentedChoice<T extends string>({
  options,
  value,
  onChange,
  label,
}: {
  options: readonly T[];
  value: T;
  onChange: (v: T) => void;
  label: string;
}) {
  const index = Math.max(0, options.indexOf(value));
  return (
    <div role="radiogroup" aria-label={label} className="relative inline-flex shrink-0 rounded-full border border-border bg-surface p-1">
      <motion.span
        aria-hidden
        className="absolute bottom-1 left-1 top-1 rounded-full bg-brand"
        style={{ width: `calc((100% - 8px) / ${options.length})` }}
        initial={false}
        animate={{ x: `${index * 100}%` }}
        transition={{ type: 'spring', stiffness: 500, damping: 35 }}
      />
      {options.map((o) => {
        const checked = o === value;
        return (
          <button
            key={o}
            type="button"
            role="radio"
            aria-checked={checked}
            onClick={() => onChange(o)}
            className={cn(
              'relative z-10 min-w-[56px] flex-1 rounded-full px-3 py-1 text-xs font-medium transition-colors',
              checked ? 'text-white' : 'text-fg-muted hover:text-fg',
            )}
          >
            {o}
          </button>
        );
      })}
    </div>
  );
}

interface Device {
  name: string;
  is_default: boolean;
}

export function readDevices(v: unknown): Device[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((d) => isObject(d) && typeof d.name === 'string')
    .map((d) => ({ name: (d as { name: string }).name, is_default: (d as { is_default?: unknown }).is_default === true }));
}

export function MicrophoneSection({ microphone, update }: { microphone: string | null; update: UpdateFn }) {
  const [devices, setDevices] = useState<Device[]>([]);
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let disposed = false;
    invoke('get_input_devices')
      .then((answer) => {
        if (!disposed) setDevices(readDevices(answer));
      })
      .catch((e) => console.error(e))
      .finally(() => {
        if (!disposed) setLoading(false);
      });
    return () => {
      disposed = true;
    };
  }, []);

  const current = microphone ?? devices.find((d) => d.is_default)?.name ?? '';
  return (
    <SettingsSection title="Microphone">
      {loading ? (
        <p className="text-sm text-fg-subtle">Loading devices…</p>
      ) : devices.length === 0 ? (
        <p className="text-sm text-fg-subtle">No microphones found.</p>
      ) : (
        <div className="flex flex-col gap-2">
          {devices.map((d, i) => {
            const selected = d.name === current || (d.is_default && !microphone);
            return (
              <button
                key={`${d.name}-${i}`}
                type="button"
                aria-pressed={selected}
                onClick={() => quiet(update({ microphone: d.is_default ? null : d.name }))}
                className={cn(
                  'flex w-full items-center gap-2.5 rounded-lg border px-3 py-2 text-left text-sm transition-colors',
                  selected ? 'border-brand bg-brand/5 text-fg' : 'border-border text-fg-muted hover:bg-surface-hover',
                )}
              >
                <Mic size={14} className="shrink-0" aria-hidden />
                <span className="min-w-0 flex-1 truncate" title={d.name}>
                  {d.name}
                  {d.is_default ? <span className="text-fg-subtle"> (default)</span> : null}
                </span>
                {selected ? <Check size={14} className="shrink-0 text-brand" aria-hidden /> : null}
              </button>
            );
          })}
        </div>
      )}
    </SettingsSection>
  );
}

function GeneralTab({ settings, update }: { settings: Settings; update: UpdateFn }) {
  return (
    <div className="flex flex-col gap-6">
      <SettingsSection title="Hotkey">
        <SettingsRow label="Key combination" description="Press to start/stop dictation">
          <HotkeyCapture compact value={settings.hotkey} onChange={(hotkey) => quiet(update({ hotkey }))} />
        </SettingsRow>
        <SettingsRow label="Hotkey mode" description="Toggle = press once. Hold = hold while speaking.">
          <SegmentedChoice
            label="Hotkey mode"
            options={['toggle', 'hold'] as const}
            value={settings.hotkey_mode}
            onChange={(hotkey_mode) => quiet(update({ hotkey_mode }))}
          />
        </SettingsRow>
      </SettingsSection>
      <SettingsSection title="Mode">
        <SettingsRow label="Transcription mode" description="Local = private. Cloud = fast.">
          <ModeToggle size="sm" value={settings.mode} onChange={(mode) => quiet(update({ mode }))} />
        </SettingsRow>
        <SettingsRow label="Cloud to local fallback" description="If cloud cannot run, keep processing on this computer">
          <Switch
            size="sm"
            label="Cloud to local fallback"
            checked={settings.cloud_to_local_fallback}
            onChange={(v) => quiet(update({ cloud_to_local_fallback: v }))}
          />
        </SettingsRow>
        <SettingsRow
          label="Local to cloud fallback"
          description="If local transcription fails, send audio to cloud only if you allow it"
        >
          <Switch
            size="sm"
            label="Local to cloud fallback"
            checked={settings.local_to_cloud_fallback}
            onChange={(v) => quiet(update({ local_to_cloud_fallback: v }))}
          />
        </SettingsRow>
      </SettingsSection>
      <SettingsSection title="Theme">
        <SettingsRow label="Appearance" description="App window theme">
          <SegmentedChoice
            label="Appearance"
            options={['dark', 'light'] as const}
            value={settings.theme === 'light' ? 'light' : 'dark'}
            onChange={(theme) => quiet(update({ theme }))}
          />
        </SettingsRow>
      </SettingsSection>
      <MicrophoneSection microphone={settings.microphone} update={update} />
    </div>
  );
}

function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="rounded border border-border bg-surface px-1.5 py-0.5 font-mono text-xs text-fg-muted">{children}</kbd>;
}

function AboutTab() {
  return (
    <div className="flex flex-col gap-6">
      <SettingsSection title="Zemti">
        <SettingsRow label="Version">
          <span className="font-mono text-sm text-fg-muted">{__ZEMTI_VERSION__}</span>
        </SettingsRow>
      </SettingsSection>
      <SettingsSection title="Keyboard shortcuts">
        <SettingsRow label="Start / stop dictation">
          <KeyCap>Your hotkey</KeyCap>
        </SettingsRow>
        <SettingsRow label="Override mode (once)">
          <KeyCap>Shift/Alt + hotkey</KeyCap>
        </SettingsRow>
      </SettingsSection>
    </div>
  );
}

const TABS = [
  { id: 'general' as const, label: 'General', Icon: Keyboard },
  { id: 'about' as const, label: 'About', Icon: Info },
];

export function SettingsPanel({
  settings,
  update,
  onClose,
  clearance = 0,
}: {
  settings: Settings;
  update: UpdateFn;
  onClose: () => void;
  /** Pixels at the window's bottom to keep free (where the indicator's pill lies). */
  clearance?: number;
}) {
  const [tab, setTab] = useState<'general' | 'about'>('general');
  return (
    <div className="fixed inset-0 z-40">
      <motion.div
        className="absolute inset-0 bg-black/40 backdrop-blur-[4px]"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        exit={{ opacity: 0 }}
        transition={{ duration: 0.18 }}
        onClick={onClose}
        data-testid="settings-backdrop"
      />
      <motion.aside
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        className="absolute inset-y-0 right-0 flex w-[400px] max-w-full flex-col border-l border-border bg-bg shadow-2xl"
        initial={{ x: '100%' }}
        animate={{ x: 0 }}
        exit={{ x: '100%' }}
        transition={{ type: 'spring', stiffness: 300, damping: 30 }}
        style={{ paddingBottom: clearance }}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="flex items-center justify-between px-5 py-4">
          <h2 className="text-base font-semibold text-fg">Settings</h2>
          <button
            type="button"
            aria-label="Close settings"
            onClick={onClose}
            className="rounded-md p-1 text-fg-muted transition-colors hover:bg-surface-hover hover:text-fg"
          >
            <X size={16} aria-hidden />
          </button>
        </header>
        <div role="tablist" className="flex border-b border-border px-5">
          {TABS.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              onClick={() => setTab(id)}
              className={cn(
                '-mb-px flex items-center gap-1.5 border-b-2 px-3 py-2 text-xs font-medium transition-colors',
                tab === id ? 'border-brand bg-brand/5 text-brand' : 'border-transparent text-fg-muted hover:text-fg',
              )}
            >
              <Icon size={12} aria-hidden />
              {label}
            </button>
          ))}
        </div>
        <div role="tabpanel" className="min-h-0 flex-1 overflow-y-auto px-5 py-5">
          {tab === 'general' ? <GeneralTab settings={settings} update={update} /> : <AboutTab />}
        </div>
        <footer className="border-t border-border px-5 py-3 text-xs text-fg-subtle">All settings save automatically.</footer>
      </motion.aside>
    </div>
  );
}
