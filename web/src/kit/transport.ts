// The one place that knows how commands and events travel between a page and
// the core. Tests swap it for a fake with setTransport().

export type EventHandler = (name: string, payload: unknown) => void;

export interface UpdaterEvent {
  event: string;
  data?: unknown;
}

export interface Transport {
  /** Resolves with the parsed JSON answer, rejects with the error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Delivers every event the core emits; resolves to an unsubscribe function. */
  subscribe(handler: EventHandler): Promise<() => void>;
  updaterCheck(): Promise<unknown>;
  updaterDownloadAndInstall(onEvent: (e: UpdaterEvent) => void): Promise<void>;
  /** Tells the shell where the indicator's pill lies (CSS pixels); not a command. */
  pillBox?(box: PillBox): void;
}

export interface PillBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface Signal<A extends unknown[]> {
  connect(fn: (...args: A) => void): void;
  disconnect?(fn: (...args: A) => void): void;
}

interface BridgeObject {
  invoke(id: number, command: string, args: string): void;
  updaterCheck(id: number): void;
  updaterDownloadAndInstall(id: number): void;
  pillBox?(x: number, y: number, width: number, height: number): void;
  reply: Signal<[number, boolean, string]>;
  event: Signal<[string, string]>;
  updaterEvent: Signal<[number, string]>;
}

interface ChannelWindow {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) => unknown;
}

const UNAVAILABLE = 'The page bridge is not available';

/**
 * The longest argument text (UTF-8 bytes of its JSON) one command takes; the
 * core refuses a longer one unread. It is refused here too, before sending:
 * the shell's web channel parses every message it receives on its main
 * thread, which a text of many megabytes would hold for seconds.
 */
export const MAX_ARGS_BYTES = 1024 * 1024;

function tooLong(text: string): boolean {
  // A UTF-16 unit is at least one UTF-8 byte, so only a text within the bound
  // in units needs to be counted in bytes.
  return text.length > MAX_ARGS_BYTES || new TextEncoder().encode(text).length > MAX_ARGS_BYTES;
}

function parseJson(text: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string') return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** Transport over the shell's web channel object "zemti". */
export function createChannelTransport(win: ChannelWindow = window as unknown as ChannelWindow): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; raw?: boolean }>();
  const updaterListeners = new Map<number, (e: UpdaterEvent) => void>();
  const handlers = new Set<EventHandler>();

  const ready: Promise<BridgeObject> = new Promise((resolve, reject) => {
    const Channel = win.QWebChannel;
    const qtTransport = win.qt?.webChannelTransport;
    if (typeof Channel !== 'function' || !qtTransport) {
      reject(new Error(UNAVAILABLE));
      return;
    }
    new Channel(qtTransport, (channel) => {
      const obj = channel?.objects?.zemti as BridgeObject | undefined;
      if (!obj || typeof obj.invoke !== 'function') {
        reject(new Error(UNAVAILABLE));
        return;
      }
      obj.reply.connect((id, ok, payload) => {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        updaterListeners.delete(id);
        if (!ok) {
          p.reject(typeof payload === 'string' ? payload : String(payload));
          return;
        }
        const parsed = parseJson(payload);
        if (parsed.ok) p.resolve(parsed.value);
        else p.reject(`Unreadable answer: ${String(payload).slice(0, 200)}`);
      });
      obj.event.connect((name, payload) => {
        if (typeof name !== 'string') return;
        const parsed = parseJson(payload);
        if (!parsed.ok) {
          console.warn('Dropped event with unreadable payload:', name);
          return;
        }
        for (const h of [...handlers]) h(name, parsed.value);
      });
      obj.updaterEvent?.connect((id, payload) => {
        const l = updaterListeners.get(id);
        const parsed = parseJson(payload);
        if (l && parsed.ok && parsed.value && typeof parsed.value === 'object') l(parsed.value as UpdaterEvent);
      });
      resolve(obj);
    });
  });
  // Callers see the failure through their own promises.
  ready.catch(() => undefined);

  function call(send: (obj: BridgeObject, id: number) => void, onUpdater?: (e: UpdaterEvent) => void): Promise<unknown> {
    return ready.then(
      (obj) =>
        new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject });
          if (onUpdater) updaterListeners.set(id, onUpdater);
          try {
            send(obj, id);
          } catch (e) {
            pending.delete(id);
            updaterListeners.delete(id);
            reject(e instanceof Error ? e.message : String(e));
          }
        }),
      () => Promise.reject(UNAVAILABLE),
    );
  }

  return {
    invoke(command, args) {
      const text = JSON.stringify(args);
      if (tooLong(text)) {
        return Promise.reject(`invalid args for command \`${command}\`: the arguments are larger than 1 MiB`);
      }
      return call((obj, id) => obj.invoke(id, command, text));
    },
    subscribe(handler) {
      return ready.then(
        () => {
          handlers.add(handler);
          return () => {
            handlers.delete(handler);
          };
        },
        () => {
          console.warn(UNAVAILABLE);
          return () => undefined;
        },
      );
    },
    updaterCheck() {
      return call((obj, id) => obj.updaterCheck(id));
    },
    updaterDownloadAndInstall(onEvent) {
      return call((obj, id) => obj.updaterDownloadAndInstall(id), onEvent).then(() => undefined);
    },
    pillBox(box) {
      ready.then(
        (obj) => obj.pillBox?.(box.x, box.y, box.width, box.height),
        () => undefined,
      );
    },
  };
}

let current: Transport | null = null;

export function getTransport(): Transport {
  if (!current) current = createChannelTransport();
  return current;
}

export function setTransport(t: Transport | null): void {
  current = t;
}
