import { describe, expect, it, vi } from 'vitest';
import { act, render, renderHook, screen } from '@testing-library/react';
import { installFakeBridge } from '../test/fakeBridge';
import { RecoveryScreen } from './RecoveryScreen';
import { useAudioLevel } from './useAudioLevel';
import { MAX_ARGS_BYTES, createChannelTransport } from './transport';

describe('useAudioLevel', () => {
  it.each([
    [0.25, [0.35, 0.5775, 0.725375]],
    [1, [0.35, 0.5775, 0.725375]],
    [0.1, [0.14, 0.231, 0.29015]],
    [null, [0, 0, 0]],
    ['loud', [0, 0, 0]],
  ])('folds answers of %s into %o', async (answer, expected) => {
    const fake = installFakeBridge().answer('get_audio_level', answer);
    vi.useFakeTimers();
    const { result } = renderHook(() => useAudioLevel(true, 30, 0.35));
    const seen: number[] = [];
    for (let i = 0; i < 3; i++) {
      await act(async () => (i === 0 ? undefined : vi.advanceTimersByTime(1000 / 30)));
      seen.push(result.current);
    }
    seen.forEach((v, i) => expect(v).toBeCloseTo(expected[i], 9));
    expect(fake.callsOf('get_audio_level')).toHaveLength(3);
  });

  it('polls only while active, then decays to exactly 0', async () => {
    const fake = installFakeBridge().answer('get_audio_level', 0.125);
    vi.useFakeTimers();
    const { result, rerender } = renderHook(({ active }) => useAudioLevel(active, 30, 0.35), {
      initialProps: { active: false },
    });
    await act(async () => vi.advanceTimersByTime(1000));
    expect(fake.callsOf('get_audio_level')).toHaveLength(0);
    rerender({ active: true });
    for (let i = 0; i < 30; i++) await act(async () => vi.advanceTimersByTime(1000 / 30));
    const polls = fake.callsOf('get_audio_level').length;
    expect(polls).toBeGreaterThanOrEqual(30);
    const start = result.current;
    expect(start).toBeGreaterThan(0.4);
    rerender({ active: false });
    let frames = 0;
    while (result.current > 0 && frames < 200) {
      await act(async () => vi.advanceTimersByTime(16));
      frames++;
    }
    expect(result.current).toBe(0);
    // 0.85^n falls below 0.001 after about 40 frames from ~0.5.
    expect(frames).toBeGreaterThan(30);
    expect(frames).toBeLessThan(50);
    expect(fake.callsOf('get_audio_level')).toHaveLength(polls);
  });

  it('drops answers that arrive after unmount', async () => {
    const fake = installFakeBridge().hold('get_audio_level');
    const error = vi.spyOn(console, 'error');
    const { result, unmount } = renderHook(() => useAudioLevel(true, 30, 0.35));
    unmount();
    await act(async () => fake.pending('get_audio_level')[0].resolve(1));
    expect(result.current).toBe(0);
    expect(error).not.toHaveBeenCalled();
  });
});

function Boom({ thrown }: { thrown: unknown }): JSX.Element {
  throw thrown;
}

describe('RecoveryScreen', () => {
  it.each([
    ['an error', new Error('settings is undefined'), 'settings is undefined'],
    ['a plain text', 'bad state', 'bad state'],
    ['an error without message', new Error(''), null],
  ])('shows %s', (_, thrown, message) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <RecoveryScreen>
        <Boom thrown={thrown} />
      </RecoveryScreen>,
    );
    expect(screen.getByText('The app hit a startup problem.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Reload Zemti' })).toBeInTheDocument();
    const block = document.querySelector('pre');
    expect(block?.textContent ?? null).toBe(message);
    expect(error).toHaveBeenCalledWith('Zemti renderer crashed', thrown, expect.any(String));
  });
});

// A stand-in for the shell's web channel: records calls, answers on demand.
function fakeChannel() {
  const signals = () => {
    const fns: Array<(...a: never[]) => void> = [];
    return { fns, connect: (fn: (...a: never[]) => void) => fns.push(fn) };
  };
  const reply = signals();
  const event = signals();
  const updaterEvent = signals();
  const sent: Array<[number, string, string]> = [];
  const obj = {
    invoke: (id: number, c: string, a: string) => sent.push([id, c, a]),
    updaterCheck: (id: number) => sent.push([id, 'updaterCheck', '']),
    updaterDownloadAndInstall: (id: number) => sent.push([id, 'updaterDownloadAndInstall', '']),
    reply,
    event,
    updaterEvent,
  };
  const win = {
    qt: { webChannelTransport: {} },
    QWebChannel: function (_t: unknown, ready: (c: unknown) => void) {
      ready({ objects: { zemti: obj } });
    } as unknown as new () => unknown,
  };
  const fire = (sig: { fns: Array<(...a: never[]) => void> }, ...args: unknown[]) =>
    sig.fns.forEach((f) => (f as (...a: unknown[]) => void)(...args));
  return { win, sent, reply: (...a: unknown[]) => fire(reply, ...a), event: (...a: unknown[]) => fire(event, ...a), updater: (...a: unknown[]) => fire(updaterEvent, ...a) };
}

describe('channel transport', () => {
  it('matches answers to calls by id, in any order', async () => {
    const ch = fakeChannel();
    const t = createChannelTransport(ch.win as never);
    const a = t.invoke('get_settings', {});
    const b = t.invoke('update_settings', { settings: { mode: 'local' } });
    await Promise.resolve();
    await Promise.resolve();
    expect(ch.sent).toEqual([
      [1, 'get_settings', '{}'],
      [2, 'update_settings', '{"settings":{"mode":"local"}}'],
    ]);
    ch.reply(2, false, 'disk full');
    ch.reply(1, true, '{"mode":"cloud"}');
    await expect(a).resolves.toEqual({ mode: 'cloud' });
    await expect(b).rejects.toBe('disk full');
  });

  it('refuses an argument text past its bound in UTF-8 bytes without sending it', async () => {
    const ch = fakeChannel();
    const t = createChannelTransport(ch.win as never);
    // {"modelName":"…"} is 16 bytes besides the name.
    const atBound = 'a'.repeat(MAX_ARGS_BYTES - 16);
    const refused = 'invalid args for command `get_model_status`: the arguments are larger than 1 MiB';
    await expect(t.invoke('get_model_status', { modelName: atBound + 'a' })).rejects.toBe(refused);
    // Within the bound in UTF-16 units, past it in bytes.
    await expect(t.invoke('get_model_status', { modelName: '\u00e9'.repeat(MAX_ARGS_BYTES / 2) })).rejects.toBe(refused);
    expect(ch.sent).toEqual([]);
    void t.invoke('get_model_status', { modelName: atBound });
    await Promise.resolve();
    await Promise.resolve();
    expect(ch.sent.map(([, c, a]) => [c, a.length])).toEqual([['get_model_status', MAX_ARGS_BYTES]]);
  });

  it('rejects an unreadable answer instead of throwing', async () => {
    const ch = fakeChannel();
    const t = createChannelTransport(ch.win as never);
    const a = t.invoke('get_app_state', {});
    await Promise.resolve();
    await Promise.resolve();
    ch.reply(1, true, '{not json');
    await expect(a).rejects.toMatch(/^Unreadable answer/);
  });

  it('delivers events with parsed payloads until unsubscribed, dropping unreadable ones', async () => {
    const ch = fakeChannel();
    const t = createChannelTransport(ch.win as never);
    const got: unknown[] = [];
    const unsub = await t.subscribe((name, payload) => got.push([name, payload]));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    ch.event('state-changed', '{"state":"idle","mode":null}');
    ch.event('state-changed', '{broken');
    unsub();
    ch.event('recording-error', '"late"');
    expect(got).toEqual([['state-changed', { state: 'idle', mode: null }]]);
  });

  it('carries updater progress events to the caller', async () => {
    const ch = fakeChannel();
    const t = createChannelTransport(ch.win as never);
    const events: unknown[] = [];
    const done = t.updaterDownloadAndInstall((e) => events.push(e));
    await Promise.resolve();
    await Promise.resolve();
    ch.updater(1, '{"event":"Started","data":{"contentLength":10}}');
    ch.updater(1, '{"event":"Progress","data":{"chunkLength":4}}');
    ch.reply(1, true, 'null');
    await done;
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 4 } },
    ]);
  });

  it('without the shell, calls reject and subscriptions end quietly', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const t = createChannelTransport({} as never);
    await expect(t.invoke('ping', {})).rejects.toMatch(/not available/);
    const unsub = await t.subscribe(() => undefined);
    expect(() => unsub()).not.toThrow();
  });
});
