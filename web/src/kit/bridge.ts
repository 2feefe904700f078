import { getTransport, type PillBox, type UpdaterEvent } from './transport';

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

/** Calls a core command; resolves with its JSON answer, rejects with its error text. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return getTransport().invoke(command, args ?? {}) as Promise<T>;
}

/** Subscribes to one event; resolves to the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
  return getTransport().subscribe((name, payload) => {
    if (name === event) handler({ event: name, payload: payload as T });
  });
}

export function checkForUpdate(): Promise<unknown> {
  return getTransport().updaterCheck();
}

export function downloadAndInstallUpdate(onEvent: (e: UpdaterEvent) => void): Promise<void> {
  return getTransport().updaterDownloadAndInstall(onEvent);
}

/** Tells the shell where the indicator's pill lies, so that only the pill takes the pointer. */
export function reportPillBox(box: PillBox): void {
  getTransport().pillBox?.(box);
}

/** The text form of a rejection, whatever was thrown. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export type { PillBox, UpdaterEvent };
