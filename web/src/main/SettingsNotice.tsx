import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../kit/bridge';
import { NoticeCard } from './Toast';

/** The core's word about a settings file it could not read: the defaults are in use. */
export interface SettingsNoticeData {
  file: string;
  reason: string;
  /** Where the unreadable file was copied; null: it was left as it is. */
  kept_as: string | null;
}

export function readSettingsNotice(v: unknown): SettingsNoticeData | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.file !== 'string' || typeof o.reason !== 'string') return null;
  if (o.kept_as !== null && typeof o.kept_as !== 'string') return null;
  return { file: o.file, reason: o.reason, kept_as: o.kept_as };
}

/**
 * Asks the core once for its settings notice (it answers it only once) and
 * holds it until dismissed.
 */
export function useSettingsNotice() {
  const [notice, setNotice] = useState<SettingsNoticeData | null>(null);
  // One question per page, also when strict mode runs the effect twice.
  const asked = useRef<Promise<SettingsNoticeData | null> | null>(null);
  useEffect(() => {
    let disposed = false;
    asked.current ??= invoke('take_settings_notice').then(readSettingsNotice, () => null);
    void asked.current.then((n) => {
      if (!disposed && n) setNotice(n);
    });
    return () => {
      disposed = true;
    };
  }, []);
  const dismiss = useCallback(() => setNotice(null), []);
  return { notice, dismiss };
}

const Path = ({ children }: { children: string }) => (
  <code className="break-all rounded bg-surface-hover px-1 font-mono text-xs text-fg">{children}</code>
);

export function SettingsNotice({ notice, onDismiss }: { notice: SettingsNoticeData; onDismiss: () => void }) {
  return (
    <NoticeCard variant="warning" dismissLabel="Dismiss settings notice" onDismiss={onDismiss}>
      <div className="min-w-0 flex-1 space-y-1.5 text-sm text-fg">
        <p className="font-semibold">Your settings could not be read</p>
        <p>
          Zemti could not read <Path>{notice.file}</Path> ({notice.reason}), so the default settings are in use.
        </p>
        {notice.kept_as !== null ? (
          <p>
            The old file was kept as <Path>{notice.kept_as}</Path>. Choose your settings again here.
          </p>
        ) : (
          <p>
            The file was left as it is, and changes are not saved while it is there. Remove it to start afresh, or
            fix it and restart Zemti to use it.
          </p>
        )}
      </div>
    </NoticeCard>
  );
}
