import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../kit/bridge';
import {
  isObject,
  PAGE_DEFAULT_SETTINGS,
  readCloudStatus,
  readFallback,
  readModelStatus,
  readProgress,
  readSettings,
  readState,
  readStatePayload,
  readTranscription,
  type CloudStatus,
  type DictationState,
  type DownloadProgress,
  type FallbackEvent,
  type Mode,
  type ModelStatus,
  type Settings,
  type TranscriptionReady,
} from '../kit/model';

/** Runs once on mount; collects unsubscribe functions and a disposal flag. */
function useSubscriptions(start: (ctx: { disposed: () => boolean; add: (p: Promise<() => void>) => void }) => void) {
  const startRef = useRef(start);
  useEffect(() => {
    let disposed = false;
    const unsubs: Array<() => void> = [];
    startRef.current({
      disposed: () => disposed,
      add: (p) => {
        p.then(
          (u) => {
            if (disposed) u();
            else unsubs.push(u);
          },
          () => undefined,
        );
      },
    });
    return () => {
      disposed = true;
      unsubs.forEach((u) => u());
    };
  }, []);
}

export type UpdateFn = (changes: Partial<Settings>) => Promise<void>;

/**
 * A change that was not stored: either held by the core for this run only
 * (the file could not be written) or refused, and rolled back on the page.
 */
export interface SaveIssue {
  changes: Partial<Settings>;
  held: boolean;
  reason: string;
  /** The settings the page shows after the answer. */
  now: Settings;
}

// The core answers a record it holds but could not write with why.
function unsavedReason(answer: unknown): string | null {
  if (!isObject(answer) || answer.saved !== false) return null;
  return typeof answer.error === 'string' && answer.error !== '' ? answer.error : 'no reason given';
}

export function useSettings() {
  const [settings, setSettings] = useState<Settings>(PAGE_DEFAULT_SETTINGS);
  const known = useRef<Settings>(PAGE_DEFAULT_SETTINGS);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [issue, setIssue] = useState<SaveIssue | null>(null);

  useEffect(() => {
    let disposed = false;
    setLoading(true);
    invoke('get_settings')
      .then((answer) => {
        if (disposed) return;
        const s = readSettings(answer);
        if (!s) throw `Unreadable settings: ${JSON.stringify(answer)?.slice(0, 200)}`;
        known.current = s;
        setSettings(s);
        setError(null);
      })
      .catch((e) => {
        if (disposed) return;
        setError(errorText(e));
        console.error('Failed to load settings:', e);
      })
      .finally(() => {
        if (!disposed) setLoading(false);
      });
    return () => {
      disposed = true;
    };
  }, []);

  const update: UpdateFn = useCallback(async (changes) => {
    const before = known.current;
    const merged = { ...before, ...changes };
    known.current = merged;
    setSettings(merged);
    let answer: unknown;
    try {
      answer = await invoke('update_settings', { settings: merged });
    } catch (e) {
      known.current = before;
      setSettings(before);
      setError(errorText(e));
      setIssue({ changes, held: false, reason: errorText(e), now: before });
      console.error('Failed to update settings:', e);
      throw e;
    }
    const reason = unsavedReason(answer);
    if (reason !== null) {
      console.warn('Settings in use but not saved:', reason);
      setIssue({ changes, held: true, reason, now: merged });
    }
  }, []);

  return { settings, loading, error, issue, update };
}

export function useAppState() {
  const [state, setState] = useState<DictationState>('idle');
  const [mode, setMode] = useState<Mode | null>(null);
  useSubscriptions(({ disposed, add }) => {
    invoke('get_app_state')
      .then((answer) => {
        if (disposed()) return;
        const s = readState(answer);
        if (s) setState(s);
        else console.warn('Could not fetch initial app state:', answer);
      })
      .catch((e) => console.warn('Could not fetch initial app state:', e))
      .finally(() => {
        if (disposed()) return;
        add(
          listen('state-changed', ({ payload }) => {
            const p = readStatePayload(payload);
            if (!p || disposed()) return;
            setState(p.state);
            setMode(p.mode);
          }),
        );
      });
  });
  return { state, mode };
}

export interface LatestResult extends TranscriptionReady {
  receivedAt: number;
}

export interface TimedFallback extends FallbackEvent {
  receivedAt: number;
}

/** A clock that never repeats a value, so two events in one millisecond stay distinct. */
let lastStamp = 0;
function stamp(): number {
  const now = Date.now();
  lastStamp = now > lastStamp ? now : lastStamp + 1;
  return lastStamp;
}

export function useDictationEvents() {
  const [latest, setLatest] = useState<LatestResult | null>(null);
  const [tooShortAt, setTooShortAt] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [injectionError, setInjectionError] = useState<string | null>(null);
  const [fallback, setFallback] = useState<TimedFallback | null>(null);

  useSubscriptions(({ disposed, add }) => {
    const guard = <T,>(fn: (payload: T) => void) => ({ payload }: { payload: T }) => {
      if (!disposed()) fn(payload);
    };
    add(
      listen(
        'transcription-ready',
        guard((payload: unknown) => {
          const r = readTranscription(payload);
          if (r && r.text !== '') setLatest({ ...r, receivedAt: stamp() });
        }),
      ),
    );
    add(listen('recording-too-short', guard(() => setTooShortAt(stamp()))));
    add(
      listen(
        'recording-error',
        guard((payload: unknown) => setError(typeof payload === 'string' ? payload : errorText(payload))),
      ),
    );
    add(
      listen(
        'injection-error',
        guard((payload: unknown) => setInjectionError(typeof payload === 'string' ? payload : errorText(payload))),
      ),
    );
    add(
      listen(
        'auto-fallback',
        guard((payload: unknown) => {
          const f = readFallback(payload);
          if (f) setFallback({ ...f, receivedAt: stamp() });
        }),
      ),
    );
  });

  const clearErrors = useCallback(() => {
    setError(null);
    setInjectionError(null);
  }, []);

  return { latest, tooShortAt, error, injectionError, fallback, clearErrors };
}

export function useModelStatus() {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  const load = useCallback(async () => {
    try {
      const answer = await invoke('get_model_status');
      if (!alive.current) return;
      const s = readModelStatus(answer);
      if (!s) throw `Unreadable model status: ${JSON.stringify(answer)?.slice(0, 200)}`;
      setStatus(s);
      setError(null);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useSubscriptions(({ disposed, add }) => {
    void load();
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    add(
      listen('model-download-progress', ({ payload }) => {
        if (disposed()) return;
        const p = readProgress(payload);
        if (!p) return;
        setProgress(p);
        if (p.progress === 1) {
          timers.push(
            setTimeout(() => {
              if (disposed()) return;
              void load();
              setProgress(null);
            }, 200),
          );
        }
      }),
    );
    add(Promise.resolve(() => timers.forEach(clearTimeout)));
  });

  const download = useCallback(async () => {
    setError(null);
    try {
      const answer = await invoke('download_default_model');
      if (!alive.current) return;
      const s = readModelStatus(answer);
      if (s) setStatus(s);
      setProgress(null);
    } catch (e) {
      if (alive.current) {
        setProgress(null);
        setError(errorText(e));
      }
      throw e;
    }
  }, []);

  return { status, progress, loading, error, load, download };
}

export const CLOUD_POLL_MS = 30_000;

export function useCloudStatus() {
  const [status, setStatus] = useState<CloudStatus>({ has_api_key: false, online: false, available: false });
  useEffect(() => {
    let disposed = false;
    const check = () => {
      invoke('cloud_status').then(
        (answer) => {
          if (disposed) return;
          const s = readCloudStatus(answer);
          if (s) setStatus(s);
          else console.warn('Cloud status check failed:', answer);
        },
        (e) => console.warn('Cloud status check failed:', e),
      );
    };
    check();
    const timer = setInterval(check, CLOUD_POLL_MS);
    return () => {
      disposed = true;
      clearInterval(timer);
    };
  }, []);
  return status;
}

/** The platform the core runs on ("linux", "macos"…), once it has answered. */
export function usePlatform(): string | null {
  const [platform, setPlatform] = useState<string | null>(null);
  useEffect(() => {
    let disposed = false;
    invoke('get_app_info').then(
      (answer) => {
        if (!disposed && isObject(answer) && typeof answer.platform === 'string') setPlatform(answer.platform);
      },
      () => undefined,
    );
    return () => {
      disposed = true;
    };
  }, []);
  return platform;
}
