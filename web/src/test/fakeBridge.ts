import { act } from '@testing-library/react';
import { setTransport, type EventHandler, type Transport, type UpdaterEvent } from '../kit/transport';
import { PAGE_DEFAULT_SETTINGS, type Settings } from '../kit/model';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

interface Deferred {
  resolve: (v?: unknown) => void;
  reject: (e: unknown) => void;
}

export const STORED_SETTINGS: Settings = {
  ...PAGE_DEFAULT_SETTINGS,
  first_run: false,
  local_model: 'ggml-small.en.bin',
};

/** A core double: canned answers per command, a log of calls, and events on demand. */
export class FakeBridge implements Transport {
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  private answers = new Map<string, Answer>();
  private failures = new Map<string, string>();
  private held = new Map<string, Deferred[]>();
  private holding = new Set<string>();
  private handlers = new Set<EventHandler>();
  update: unknown = null;

  constructor() {
    this.answer('get_settings', STORED_SETTINGS);
    this.answer('update_settings', null);
    this.answer('get_app_state', 'idle');
    this.answer('get_model_status', {
      model_name: 'ggml-small.en.bin',
      installed: true,
      size_mb: 487,
      path: '/models/ggml-small.en.bin',
    });
    this.answer('cloud_status', { available: true, has_api_key: true, online: true });
    this.answer('text_injection_status', { accessibility_trusted: true, platform: 'linux' });
    this.answer('get_audio_level', 0);
    this.answer('toggle_dictation', null);
    this.answer('open_text_injection_settings', null);
    this.answer('test_injection', { chars: 0, error: null, method: 'ClipboardPaste', success: true });
    this.answer('get_input_devices', []);
    this.answer('take_settings_notice', null);
    this.answer('get_app_info', { name: 'Zemti', version: '0.1.13', platform: 'linux' });
  }

  answer(command: string, value: Answer): this {
    this.failures.delete(command);
    this.answers.set(command, value);
    return this;
  }

  fail(command: string, text: string): this {
    this.failures.set(command, text);
    return this;
  }

  /** Later calls of the command wait until released through `pending`. */
  hold(command: string): this {
    this.holding.add(command);
    return this;
  }

  pending(command: string): Deferred[] {
    return this.held.get(command) ?? [];
  }

  callsOf(command: string) {
    return this.calls.filter((c) => c.command === command);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (this.holding.has(command)) {
      return new Promise((resolve, reject) => {
        const list = this.held.get(command) ?? [];
        list.push({ resolve, reject });
        this.held.set(command, list);
      });
    }
    const failure = this.failures.get(command);
    if (failure !== undefined) return Promise.reject(failure);
    if (!this.answers.has(command)) return Promise.reject(`Command ${command} not found`);
    const a = this.answers.get(command);
    return Promise.resolve(typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a);
  }

  subscribe(handler: EventHandler): Promise<() => void> {
    this.handlers.add(handler);
    return Promise.resolve(() => {
      this.handlers.delete(handler);
    });
  }

  get listenerCount(): number {
    return this.handlers.size;
  }

  emit(name: string, payload: unknown): void {
    this.emitTogether([[name, payload]]);
  }

  // Several events in one task, as the shell delivers a batch: one render.
  emitTogether(events: Array<[string, unknown]>): void {
    act(() => {
      for (const [name, payload] of events) for (const h of [...this.handlers]) h(name, payload);
    });
  }

  updaterCheck(): Promise<unknown> {
    return Promise.resolve(this.update);
  }

  updaterDownloadAndInstall(onEvent: (e: UpdaterEvent) => void): Promise<void> {
    onEvent({ event: 'Finished' });
    return Promise.resolve();
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setTransport(fake);
  return fake;
}
