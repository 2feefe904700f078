import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installFakeBridge, STORED_SETTINGS } from '../test/fakeBridge';
import { acceleratorFor, HotkeyCapture } from './HotkeyCapture';
import { MicrophoneSection, SettingsPanel } from './SettingsPanel';
import { NO_MICROPHONE, NO_XTEST, OnboardingView } from './OnboardingView';
import { UpdateButton } from './UpdateButton';
import type { Transport } from '../kit/transport';

const key = (k: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('HotkeyCapture', () => {
  it.each([
    [key('k', { metaKey: true, shiftKey: true }), 'CommandOrControl+Shift+K'],
    [key('k', { ctrlKey: true }), 'CommandOrControl+K'],
    [key('F5', { altKey: true, shiftKey: true }), 'Alt+Shift+F5'],
    [key(' '), 'Space'],
    [key('`'), 'Backquote'],
    [key('1'), '1'],
    [key('ArrowUp', { ctrlKey: true, altKey: true }), 'CommandOrControl+Alt+ArrowUp'],
    [key('Escape', { shiftKey: true }), 'Shift+Escape'],
    [key('Escape', { altKey: true }), 'cancel'],
    [key('Escape'), 'cancel'],
    [key('Shift', { shiftKey: true }), null],
    [key('Control', { ctrlKey: true }), null],
    [key('ß', { altKey: true }), 'Alt+SS'],
  ])('%o builds %s', (event, accelerator) => {
    expect(acceleratorFor(event)).toBe(accelerator);
  });

  it('captures one combination, swallowing the key press, and ends', async () => {
    const onChange = vi.fn();
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    render(<HotkeyCapture value="Backquote" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button'));
    expect(await screen.findByText('Press any key…')).toBeInTheDocument();
    fireEvent.keyDown(window, { key: 'Shift', shiftKey: true });
    expect(screen.getByText('Press any key…')).toBeInTheDocument();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(onChange).toHaveBeenCalledWith('CommandOrControl+K');
    expect(outer).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'j' });
    expect(onChange).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', outer);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
  ])('%s ends capturing without a change', async (_, end) => {
    const onChange = vi.fn();
    render(<HotkeyCapture value="F5" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button'));
    await screen.findByText('Press any key…');
    end();
    expect(await screen.findByText('F5')).toBeInTheDocument();
    expect(onChange).not.toHaveBeenCalled();
  });
});

const devices = [
  { name: 'USB Headset', is_default: false, sample_rate: 44100, channels: 1 },
  { name: 'Built-in Microphone', is_default: true, sample_rate: 48000, channels: 2 },
];

describe('MicrophoneSection', () => {
  it.each([
    [null, 'Built-in Microphone'],
    ['', 'Built-in Microphone'],
    ['USB Headset', 'USB Headset'],
    ['Gone Mic', null],
  ])('with microphone %o selects %s', async (microphone, selected) => {
    installFakeBridge().answer('get_input_devices', devices);
    render(<MicrophoneSection microphone={microphone} update={async () => undefined} />);
    await screen.findByText('USB Headset');
    const pressed = screen.getAllByRole('button').filter((b) => b.getAttribute('aria-pressed') === 'true');
    expect(pressed.map((b) => b.textContent?.replace(' (default)', ''))).toEqual(selected ? [selected] : []);
  });

  it.each([
    ['Built-in Microphone', null],
    ['USB Headset', 'USB Headset'],
  ])('choosing %s writes %o', async (name, stored) => {
    installFakeBridge().answer('get_input_devices', devices);
    const update = vi.fn(async (_changes: unknown) => undefined);
    render(<MicrophoneSection microphone={null} update={update} />);
    fireEvent.click(await screen.findByText(name));
    expect(update).toHaveBeenCalledWith({ microphone: stored });
  });

  it.each([
    ['fails', (t: ReturnType<typeof installFakeBridge>) => t.fail('get_input_devices', 'no audio')],
    ['is empty', (t: ReturnType<typeof installFakeBridge>) => t.answer('get_input_devices', [])],
    ['is junk', (t: ReturnType<typeof installFakeBridge>) => t.answer('get_input_devices', { devices: 1 })],
  ])('says "No microphones found." when the list %s', async (_, arrange) => {
    arrange(installFakeBridge());
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<MicrophoneSection microphone={null} update={async () => undefined} />);
    expect(screen.getByText('Loading devices…')).toBeInTheDocument();
    expect(await screen.findByText('No microphones found.')).toBeInTheDocument();
  });
});

describe('SettingsPanel', () => {
  it('writes each control, and closes from its button and the backdrop', async () => {
    installFakeBridge();
    const update = vi.fn(async (_changes: unknown) => undefined);
    const onClose = vi.fn();
    render(<SettingsPanel settings={STORED_SETTINGS} update={update} onClose={onClose} />);
    fireEvent.click(screen.getByRole('radio', { name: 'hold' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Local' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Local to cloud fallback' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Cloud to local fallback' }));
    fireEvent.click(screen.getByRole('radio', { name: 'light' }));
    expect(update.mock.calls.map((c) => c[0])).toEqual([
      { hotkey_mode: 'hold' },
      { mode: 'local' },
      { local_to_cloud_fallback: true },
      { cloud_to_local_fallback: false },
      { theme: 'light' },
    ]);
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('settings-backdrop'));
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole('tab', { name: 'About' }));
    expect(screen.getByText('0.1.13')).toBeInTheDocument();
    await act(async () => undefined);
  });
});

describe('OnboardingView', () => {
  async function toPermissions(status: unknown, platform = 'linux', devices: unknown = MICS) {
    const fake = installFakeBridge()
      .answer('text_injection_status', status)
      .answer('get_app_info', { name: 'Zemti', version: '0.1.13', platform })
      .answer('get_input_devices', devices);
    const onComplete = vi.fn();
    render(<OnboardingView settings={STORED_SETTINGS} update={async () => undefined} onComplete={onComplete} />);
    fireEvent.click(screen.getByRole('button', { name: /Get started/ }));
    fireEvent.click(await screen.findByRole('button', { name: /That's my hotkey/ }));
    await screen.findByText(platform === 'linux' ? 'Two quick checks' : 'Two quick permissions');
    return { fake, onComplete };
  }
  const MICS = [
    { name: 'Monitor of Speakers', is_default: false, sample_rate: 48000, channels: 2 },
    { name: 'USB Headset', is_default: true, sample_rate: 48000, channels: 1 },
  ];
  const mediaDevices = (value: unknown) => Object.defineProperty(navigator, 'mediaDevices', { value, configurable: true });

  it('asks the web view for the microphone where the platform has a permission for it', async () => {
    const getUserMedia = vi.fn(async () => ({ getTracks: () => [{ stop: vi.fn() }] }));
    mediaDevices({ getUserMedia });
    const { onComplete, fake } = await toPermissions({ accessibility_trusted: true, platform: 'macos' }, 'macos');
    await screen.findByRole('img', { name: 'Allow Typing granted' });
    expect(screen.getByText('Let Zemti type your words. Open Settings and turn Zemti ON.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Continue anyway/ })).toBeEnabled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow' })));
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    expect(fake.callsOf('get_input_devices')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: /Let's go!/ }));
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['NotFoundError', NO_MICROPHONE],
    ['NotAllowedError', 'Microphone access was refused — allow Zemti in your privacy settings, then press Allow again'],
    ['NotReadableError', 'The microphone could not be opened — another app may hold it; press Allow to try again'],
    ['TypeError', 'The microphone could not be opened (odd) — press Allow to try again'],
  ])('a web view failure %s shows its reason, and the user can go on', async (name, reason) => {
    const error = Object.assign(new Error('odd'), { name });
    mediaDevices({ getUserMedia: () => Promise.reject(error) });
    const { onComplete } = await toPermissions({ accessibility_trusted: true, platform: 'macos' }, 'macos');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow' })));
    expect(screen.getByText(reason)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Allow' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /Continue anyway/ }));
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the default source', MICS, 'Using USB Headset'],
    ['no source but monitors', [], NO_MICROPHONE],
    ['no source marked as the default (a monitor is, or none could be asked)', [{ ...MICS[1], is_default: false }], 'No microphone is marked as the default input — choose USB Headset in Settings later'],
  ])('on Linux the sound server is asked for the microphone: %s', async (_, devices, text) => {
    const getUserMedia = vi.fn();
    mediaDevices({ getUserMedia });
    await toPermissions({ accessibility_trusted: true, platform: 'linux' }, 'linux', devices);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: 'Microphone granted' }) !== null).toBe(text.startsWith('Using'));
    expect(getUserMedia).not.toHaveBeenCalled();
  });

  it('on Linux a sound server that fails is named, and a microphone plugged in later is found', async () => {
    const { fake, onComplete } = await toPermissions({ accessibility_trusted: true, platform: 'linux' }, 'linux', []);
    await screen.findByText(NO_MICROPHONE);
    fake.fail('get_input_devices', 'Failed to enumerate input devices: no sound server: Connection refused');
    fireEvent.click(await screen.findByRole('button', { name: 'Check again' }));
    await screen.findByText(
      'Failed to enumerate input devices: no sound server: Connection refused — check that the sound server is running, then check again',
    );
    fake.answer('get_input_devices', MICS);
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await screen.findByRole('img', { name: 'Microphone granted' });
    await screen.findByRole('img', { name: 'Typing granted' });
    expect(screen.getByText('Zemti types your words through the X server’s XTEST extension')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /Let's go!/ }));
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ accessibility_trusted: false, platform: 'macos' }, 'macos', false],
    [{ accessibility_trusted: true, platform: 'macos' }, 'macos', true],
    [{ accessibility_trusted: false, platform: 'linux' }, 'linux', false],
    [{ accessibility_trusted: false, platform: 'windows' }, 'windows', true],
    ['junk', 'macos', false],
  ])('typing from %o on %s is granted=%s', async (status, platform, granted) => {
    await toPermissions(status, platform);
    await act(async () => undefined);
    const title = platform === 'linux' ? 'Typing' : 'Allow Typing';
    expect(screen.queryByRole('img', { name: `${title} granted` }) !== null).toBe(granted);
  });

  it('on Linux missing XTEST is named, and checking again asks the core at once', async () => {
    const { fake } = await toPermissions({ accessibility_trusted: false, platform: 'linux' });
    await screen.findByText(NO_XTEST);
    const before = fake.callsOf('text_injection_status').length;
    fake.answer('text_injection_status', { accessibility_trusted: true, platform: 'linux' });
    const typing = screen.getByText(NO_XTEST).closest('div')!.parentElement!;
    await act(async () => fireEvent.click(within(typing).getByRole('button', { name: 'Check again' })));
    expect(fake.callsOf('text_injection_status')).toHaveLength(before + 1);
    expect(fake.callsOf('open_text_injection_settings')).toHaveLength(0);
    await screen.findByRole('img', { name: 'Typing granted' });
  });

  it('re-checks 800 ms after opening the settings', async () => {
    const { fake } = await toPermissions({ accessibility_trusted: false, platform: 'macos' }, 'macos');
    vi.useFakeTimers();
    const before = fake.callsOf('text_injection_status').length;
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    expect(fake.callsOf('open_text_injection_settings')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(800));
    expect(fake.callsOf('text_injection_status')).toHaveLength(before + 1);
  });
});

describe('UpdateButton', () => {
  function updater(events: Array<{ event: string; data?: unknown }>, outcome: 'ok' | string) {
    const fake = installFakeBridge();
    fake.update = { version: '0.2.0', notes: '', pub_date: null };
    let finish!: () => void;
    const gate = new Promise<void>((r) => (finish = r));
    (fake as unknown as Transport).updaterDownloadAndInstall = async (onEvent) => {
      for (const e of events) onEvent(e);
      await gate;
      if (outcome !== 'ok') throw outcome;
    };
    return { fake, finish };
  }

  it.each([
    [[{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }], '25%'],
    [[{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }], '0%'],
    [[{ event: 'Started', data: { contentLength: 200 } }, { event: 'Finished' }], 'Installing...'],
  ])('shows %o as %s', async (events, shown) => {
    updater(events, 'ok');
    render(<UpdateButton />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update 0.2.0' }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it('restarts after an install, and offers the update again after a failure', async () => {
    const ok = updater([{ event: 'Finished' }], 'ok');
    const { unmount } = render(<UpdateButton />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update 0.2.0' }));
    await act(async () => ok.finish());
    expect(await screen.findByText('Restarting...')).toBeInTheDocument();
    await waitFor(() => expect(ok.fake.callsOf('relaunch_app')).toHaveLength(1), { timeout: 2000 });
    unmount();

    const bad = updater([], 'signature mismatch');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<UpdateButton />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update 0.2.0' }));
    await act(async () => bad.finish());
    expect(await screen.findByRole('button', { name: 'Update 0.2.0' })).toBeInTheDocument();
  });

  it.each([null, { notes: 'no version' }])('shows nothing for the answer %o', async (answer) => {
    const fake = installFakeBridge();
    fake.update = answer;
    const { container } = render(<UpdateButton />);
    await act(async () => undefined);
    expect(container).toBeEmptyDOMElement();
  });
});
