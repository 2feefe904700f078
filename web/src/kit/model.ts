// Records the pages receive from the core, and the checks that turn an
// untrusted JSON value into one of them. A reader never throws: what cannot be
// read becomes null (or the documented fallback).

export type DictationState = 'idle' | 'recording' | 'processing' | 'done';
export type Mode = 'local' | 'cloud';

export interface Settings {
  hotkey: string;
  hotkey_mode: 'toggle' | 'hold';
  mode: Mode;
  microphone: string | null;
  language: string;
  first_run: boolean;
  theme: string;
  local_to_cloud_fallback: boolean;
  cloud_to_local_fallback: boolean;
  cleanup_remove_fillers: boolean;
  cleanup_apply_dictionary: boolean;
  cleanup_expand_snippets: boolean;
  cleanup_fix_punctuation: boolean;
  cleanup_llm_polish: boolean;
  writing_context: string;
  local_model: string;
}

export const PAGE_DEFAULT_SETTINGS: Settings = {
  hotkey: 'Backquote',
  hotkey_mode: 'toggle',
  mode: 'cloud',
  microphone: null,
  language: 'auto',
  first_run: true,
  theme: 'dark',
  local_to_cloud_fallback: false,
  cloud_to_local_fallback: true,
  cleanup_remove_fillers: true,
  cleanup_apply_dictionary: true,
  cleanup_expand_snippets: true,
  cleanup_fix_punctuation: true,
  cleanup_llm_polish: true,
  writing_context: 'default',
  local_model: 'ggml-large-v3-turbo.bin',
};

export interface StatePayload {
  state: DictationState;
  mode: Mode | null;
}

export interface TranscriptionReady {
  text: string;
  original: string;
  mode: Mode;
  duration_secs: number;
  transcription_ms: number | null;
  cleanup_ms: number | null;
  llm_polished: boolean;
  injected: boolean;
}

export interface ModelStatus {
  model_name: string;
  installed: boolean;
  size_mb: number | null;
  path: string;
}

export interface DownloadProgress {
  model_name: string;
  downloaded_bytes: number;
  total_bytes: number | null;
  progress: number | null;
}

export interface CloudStatus {
  available: boolean;
  has_api_key: boolean;
  online: boolean;
}

export interface FallbackEvent {
  from: string;
  to: string;
  reason: string;
}

export interface InjectionStatus {
  accessibility_trusted: boolean;
  platform: string;
}

type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const bool = (v: unknown): boolean | null => (typeof v === 'boolean' ? v : null);

export function readState(v: unknown): DictationState | null {
  return v === 'idle' || v === 'recording' || v === 'processing' || v === 'done' ? v : null;
}

export function readMode(v: unknown): Mode | null {
  return v === 'local' || v === 'cloud' ? v : null;
}

/** Settings from the core: each field of the wrong type keeps the page default. */
export function readSettings(v: unknown): Settings | null {
  if (!isObject(v)) return null;
  const d = PAGE_DEFAULT_SETTINGS;
  const b = (k: keyof Settings) => bool(v[k]) ?? (d[k] as boolean);
  const s = (k: keyof Settings) => str(v[k]) ?? (d[k] as string);
  return {
    hotkey: s('hotkey'),
    hotkey_mode: v.hotkey_mode === 'hold' || v.hotkey_mode === 'toggle' ? v.hotkey_mode : d.hotkey_mode,
    mode: readMode(v.mode) ?? d.mode,
    microphone: v.microphone === null || typeof v.microphone === 'string' ? (v.microphone as string | null) : d.microphone,
    language: s('language'),
    first_run: b('first_run'),
    theme: s('theme'),
    local_to_cloud_fallback: b('local_to_cloud_fallback'),
    cloud_to_local_fallback: b('cloud_to_local_fallback'),
    cleanup_remove_fillers: b('cleanup_remove_fillers'),
    cleanup_apply_dictionary: b('cleanup_apply_dictionary'),
    cleanup_expand_snippets: b('cleanup_expand_snippets'),
    cleanup_fix_punctuation: b('cleanup_fix_punctuation'),
    cleanup_llm_polish: b('cleanup_llm_polish'),
    writing_context: s('writing_context'),
    local_model: s('local_model'),
  };
}

/** A "state-changed" payload; an unknown state makes the whole payload unreadable. */
export function readStatePayload(v: unknown): StatePayload | null {
  if (!isObject(v)) return null;
  const state = readState(v.state);
  if (!state) return null;
  return { state, mode: readMode(v.mode) };
}

export function readTranscription(v: unknown): TranscriptionReady | null {
  if (!isObject(v)) return null;
  const text = str(v.text);
  if (text === null) return null;
  return {
    text,
    original: str(v.original) ?? '',
    mode: readMode(v.mode) ?? 'cloud',
    duration_secs: num(v.duration_secs) ?? 0,
    transcription_ms: num(v.transcription_ms),
    cleanup_ms: num(v.cleanup_ms),
    llm_polished: v.llm_polished === true,
    injected: v.injected === true,
  };
}

export function readModelStatus(v: unknown): ModelStatus | null {
  if (!isObject(v)) return null;
  const model_name = str(v.model_name);
  const installed = bool(v.installed);
  if (model_name === null || installed === null) return null;
  return { model_name, installed, size_mb: num(v.size_mb), path: str(v.path) ?? '' };
}

export function readProgress(v: unknown): DownloadProgress | null {
  if (!isObject(v)) return null;
  return {
    model_name: str(v.model_name) ?? '',
    downloaded_bytes: num(v.downloaded_bytes) ?? 0,
    total_bytes: num(v.total_bytes),
    progress: num(v.progress),
  };
}

export function readCloudStatus(v: unknown): CloudStatus | null {
  if (!isObject(v)) return null;
  const has_api_key = bool(v.has_api_key);
  const online = bool(v.online);
  if (has_api_key === null || online === null) return null;
  return { has_api_key, online, available: bool(v.available) ?? (has_api_key && online) };
}

export function readFallback(v: unknown): FallbackEvent | null {
  if (!isObject(v)) return null;
  const to = str(v.to);
  if (to === null) return null;
  return { from: str(v.from) ?? '', to, reason: str(v.reason) ?? '' };
}

export function readInjectionStatus(v: unknown): InjectionStatus | null {
  if (!isObject(v)) return null;
  const accessibility_trusted = bool(v.accessibility_trusted);
  const platform = str(v.platform);
  if (accessibility_trusted === null || platform === null) return null;
  return { accessibility_trusted, platform };
}

/** A level answer: a number (clamped to 0..) or null; anything else reads as 0. */
export function readLevel(v: unknown): number {
  const n = num(v);
  return n === null || n < 0 ? 0 : n;
}
