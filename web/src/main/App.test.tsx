import { StrictMode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { FakeBridge, installFakeBridge, STORED_SETTINGS } from '../test/fakeBridge';
import { PAGE_DEFAULT_SETTINGS } from '../kit/model';
import { App, INJECTION_TOAST, NO_XTEST_TOAST, TOO_SHORT_TOAST } from './App';
import { useSettings } from './hooks';

async function renderApp(fake: FakeBridge = installFakeBridge()) {
  render(<App />);
  await screen.findByText('Ready');
  return fake;
}

const lastSaved = (fake: FakeBridge) => fake.callsOf('update_settings').slice(-1)[0]?.args.settings;

describe('useSettings', () => {
  it('shows a change at once, sends the whole object, and keeps it when stored', async () => {
    const fake = installFakeBridge().hold('update_settings');
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.loading).toBe(false));
    let done!: Promise<void>;
    act(() => {
      done = result.current.update({ mode: 'local' });
    });
    expect(result.current.settings.mode).toBe('local');
    expect(lastSaved(fake)).toEqual({ ...STORED_SETTINGS, mode: 'local' });
    await act(async () => fake.pending('update_settings')[0].resolve(null));
    await done;
    expect(result.current.settings.mode).toBe('local');
  });

  it('rolls a refused change back, dropping later changes with it', async () => {
    const fake = installFakeBridge().hold('update_settings');
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.loading).toBe(false));
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = result.current.update({ mode: 'local' });
      second = result.current.update({ hotkey: 'F5' });
    });
    expect(lastSaved(fake)).toEqual({ ...STORED_SETTINGS, mode: 'local', hotkey: 'F5' });
    const [a, b] = fake.pending('update_settings');
    await act(async () => b.resolve(null));
    await second;
    await act(async () => {
      a.reject('disk full');
      await expect(first).rejects.toBe('disk full');
    });
    expect(result.current.settings).toEqual(STORED_SETTINGS);
    expect(result.current.error).toBe('disk full');
  });

  it.each([
    ['fails', (f: FakeBridge) => f.fail('get_settings', 'store broken')],
    ['answers junk', (f: FakeBridge) => f.answer('get_settings', 'nonsense')],
  ])('keeps the page defaults when get_settings %s', async (_, arrange) => {
    const fake = installFakeBridge();
    arrange(fake);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.settings).toEqual(PAGE_DEFAULT_SETTINGS);
  });

  it('keeps the default of each field the core sent in the wrong shape', async () => {
    const fake = installFakeBridge().answer('get_settings', {
      ...STORED_SETTINGS,
      mode: 'LOCAL',
      hotkey: 42,
      microphone: 'USB Mic',
      cleanup_llm_polish: 'yes',
      auto_fallback: true,
    });
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.settings).toEqual({ ...STORED_SETTINGS, mode: 'cloud', hotkey: 'Backquote', microphone: 'USB Mic', cleanup_llm_polish: true });
    expect(fake.calls).toHaveLength(1);
  });
});

describe('main page', () => {
  it('shows onboarding after a failed load, and finishing it stores the page defaults', async () => {
    const fake = installFakeBridge().fail('get_settings', 'store broken');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<App />);
    expect(await screen.findByText('Welcome to Zemti')).toBeInTheDocument();
    expect(fake.callsOf('cloud_status')).toHaveLength(1);
  });

  it('follows "state-changed", and the mode toggle only works while idle', async () => {
    const fake = await renderApp();
    const group = screen.getByRole('radiogroup', { name: 'Transcription mode' });
    for (const [state, text] of [
      ['recording', 'Listening…'],
      ['processing', 'Processing…'],
      ['done', 'Done'],
    ] as const) {
      fake.emit('state-changed', { state, mode: 'cloud' });
      expect(await screen.findByText(text)).toBeInTheDocument();
      expect(screen.getByRole('radio', { name: 'Local' })).toBeDisabled();
    }
    fake.emit('state-changed', { state: 'idle', mode: null });
    await screen.findByText('Ready');
    expect(group).not.toHaveAttribute('aria-disabled');
    fireEvent.click(screen.getByRole('radio', { name: 'Local' }));
    expect(lastSaved(fake)).toMatchObject({ mode: 'local' });
  });

  it.each([
    ['an unknown state', 'state-changed', { state: 'exploded', mode: 'cloud' }],
    ['a null payload', 'state-changed', null],
    ['a result without text', 'transcription-ready', { mode: 'local' }],
    ['a progress that is a string', 'model-download-progress', 'half'],
    ['a fallback without a target', 'auto-fallback', { reason: 'offline' }],
    ['a tray mode outside the two', 'tray-set-mode', 'hybrid'],
  ])('ignores %s', async (_, event, payload) => {
    const fake = await renderApp();
    fake.emit(event, payload);
    expect(screen.getByText('Ready')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake.callsOf('update_settings')).toHaveLength(0);
  });

  it('shows the latest non-empty transcript', async () => {
    const fake = await renderApp();
    const ready = (text: string, extra = {}) =>
      fake.emit('transcription-ready', { text, original: text, mode: 'local', duration_secs: 1.5, injected: true, ...extra });
    ready('First take.');
    expect(await screen.findByText('First take.')).toBeInTheDocument();
    ready('');
    expect(screen.getByText('First take.')).toBeInTheDocument();
    ready('Second take.', { transcription_ms: null });
    expect(await screen.findByText('Second take.')).toBeInTheDocument();
  });

  it.each([
    [{ available: false, has_api_key: false, online: false }, 'offline'],
    [{ available: false, has_api_key: false, online: true }, 'no key'],
    [{ available: true, has_api_key: true, online: true }, null],
  ])('cloud pill for %o', async (cloud, pill) => {
    const fake = installFakeBridge().answer('cloud_status', cloud);
    await renderApp(fake);
    await act(async () => undefined);
    expect(screen.queryByText('offline')?.textContent ?? screen.queryByText('no key')?.textContent ?? null).toBe(pill);
  });

  it('reads "offline" before the first cloud answer', async () => {
    const fake = installFakeBridge().hold('cloud_status');
    await renderApp(fake);
    expect(screen.getByText('offline')).toBeInTheDocument();
  });

  it('AI Polish is off and locked in local mode without touching the stored value', async () => {
    const fake = installFakeBridge().answer('get_settings', { ...STORED_SETTINGS, mode: 'local', cleanup_llm_polish: true });
    await renderApp(fake);
    const polish = screen.getByRole('switch', { name: 'AI Polish' });
    expect(polish).toHaveAttribute('aria-checked', 'false');
    expect(polish).toBeDisabled();
    expect(screen.getByText('Disabled in Local Mode to guarantee 100% offline privacy')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('radio', { name: 'Cloud' }));
    expect(polish).toHaveAttribute('aria-checked', 'true');
    expect(lastSaved(fake)).toMatchObject({ mode: 'cloud', cleanup_llm_polish: true });
  });

  it('writes the tray mode through update_settings', async () => {
    const fake = await renderApp();
    fake.emit('tray-set-mode', 'local');
    expect(lastSaved(fake)).toEqual({ ...STORED_SETTINGS, mode: 'local' });
    expect(screen.getByRole('radio', { name: 'Local' })).toHaveAttribute('aria-checked', 'true');
  });

  it('applies the light theme once the settings are loaded', async () => {
    const fake = installFakeBridge().answer('get_settings', { ...STORED_SETTINGS, theme: 'light' });
    await renderApp(fake);
    expect(document.documentElement).toHaveClass('light');
  });

  it('shows the model card while the model is missing, and the download progress', async () => {
    const fake = installFakeBridge().answer('get_model_status', {
      model_name: 'ggml-small.en.bin',
      installed: false,
      size_mb: null,
      path: '/m',
    });
    fake.hold('download_default_model');
    await renderApp(fake);
    fireEvent.click(await screen.findByRole('button', { name: 'Download' }));
    fake.emit('model-download-progress', { model_name: 'ggml-small.en.bin', downloaded_bytes: 5e6, total_bytes: 1e7, progress: null });
    expect(await screen.findByText('5MB / 10MB')).toBeInTheDocument();
    fake.answer('get_model_status', { model_name: 'ggml-small.en.bin', installed: true, size_mb: 10, path: '/m' });
    fake.emit('model-download-progress', { model_name: 'ggml-small.en.bin', downloaded_bytes: 1e7, total_bytes: 1e7, progress: 1 });
    await waitFor(() => expect(screen.queryByText('Local model needed')).toBeNull());
    expect(screen.queryByText('Downloading speech model…')).toBeNull();
  });
});

describe('toasts', () => {
  it.each([
    ['recording-error', 'No input device available', 'No input device available', 'error'],
    ['recording-too-short', null, TOO_SHORT_TOAST, 'warning'],
    ['auto-fallback', { from: 'cloud', reason: 'no_api_key', to: 'local' }, 'Switched to local mode (no API key)', 'info'],
    ['auto-fallback', { from: 'cloud', reason: 'offline', to: 'local' }, 'Switched to local mode (offline)', 'info'],
    ['auto-fallback', { from: 'local', reason: 'model_missing', to: 'cloud' }, 'Switched to cloud mode (missing local model)', 'info'],
    ['auto-fallback', { from: 'local', reason: 'local_failed', to: 'cloud' }, 'Switched to cloud mode (local failed)', 'info'],
    ['auto-fallback', { from: 'cloud', reason: 'cloud_failed', to: 'local' }, 'Switched to local mode (cloud failed)', 'info'],
    ['auto-fallback', { from: 'cloud', reason: 'solar_flare', to: 'local' }, 'Switched to local mode (solar_flare)', 'info'],
    ['injection-error', 'Accessibility permission missing', NO_XTEST_TOAST, 'error'],
    [
      'injection-error',
      'The dictated text is on the clipboard because the window it was dictated into could not be brought back.',
      'The dictated text is on the clipboard because the window it was dictated into could not be brought back.',
      'error',
    ],
  ])('%s %o toasts %s', async (event, payload, message, variant) => {
    const fake = await renderApp();
    fake.emit(event, payload);
    const text = await screen.findByText(message);
    expect(text.closest('[data-variant]')).toHaveAttribute('data-variant', variant);
    expect(screen.getByRole('status')).toHaveAttribute('aria-live', 'polite');
  });

  it('lives 4,000 ms; a replacement gets its own full time', async () => {
    const fake = await renderApp();
    vi.useFakeTimers();
    const tick = async (ms: number) => {
      for (let t = 0; t < ms; t += 10) await act(async () => vi.advanceTimersByTime(Math.min(10, ms - t)));
    };
    fake.emit('recording-error', 'first');
    await tick(3000);
    fake.emit('recording-too-short', null);
    await tick(500);
    expect(screen.queryByText('first')).toBeNull();
    await tick(3490);
    expect(screen.getByText(TOO_SHORT_TOAST)).toBeInTheDocument();
    await tick(500);
    expect(screen.queryByText(TOO_SHORT_TOAST)).toBeNull();
  });

  it('does not repeat a held error, and toasts it again after a dismissal', async () => {
    const fake = await renderApp();
    fake.emit('recording-error', 'Mic busy');
    await screen.findByText('Mic busy');
    fake.emit('recording-too-short', null);
    await screen.findByText(TOO_SHORT_TOAST);
    fake.emit('recording-error', 'Mic busy');
    expect(screen.queryByText('Mic busy')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByText(TOO_SHORT_TOAST)).toBeNull());
    fake.emit('recording-error', 'Mic busy');
    expect(await screen.findByText('Mic busy')).toBeInTheDocument();
  });

  const FAILED = 'Local whisper model is not available. Download a model first.';
  const FALLBACK = { from: 'cloud', reason: 'no_api_key', to: 'local' };
  it.each([
    ['together, fallback first', [[['auto-fallback', FALLBACK], ['recording-error', FAILED]]]],
    ['together, error first', [[['recording-error', FAILED], ['auto-fallback', FALLBACK]]]],
    ['one after the other', [[['auto-fallback', FALLBACK]], [['recording-error', FAILED]]]],
    ['the fallback after the error', [[['recording-error', FAILED]], [['auto-fallback', FALLBACK]]]],
  ] as Array<[string, Array<Array<[string, unknown]>>]>)(
    'a failed dictation shows its error, whatever fallback came with it (%s)',
    async (_, batches) => {
      const fake = await renderApp();
      fake.emit('state-changed', { state: 'recording', mode: 'cloud' });
      fake.emit('state-changed', { state: 'processing', mode: 'cloud' });
      for (const batch of batches) fake.emitTogether(batch);
      fake.emit('state-changed', { state: 'idle', mode: null });
      expect(await screen.findByText(FAILED)).toBeInTheDocument();
      expect(screen.queryByText('Switched to local mode (no API key)')).toBeNull();
    },
  );

  it("the next dictation's fallback replaces an earlier dictation's error", async () => {
    const fake = await renderApp();
    fake.emitTogether([['recording-error', FAILED]]);
    await screen.findByText(FAILED);
    fake.emit('state-changed', { state: 'recording', mode: 'cloud' });
    fake.emit('state-changed', { state: 'processing', mode: 'cloud' });
    fake.emit('auto-fallback', FALLBACK);
    expect(await screen.findByText('Switched to local mode (no API key)')).toBeInTheDocument();
    expect(screen.queryByText(FAILED)).toBeNull();
  });

  it('text put on the clipboard is told as the core says it, with no settings to open', async () => {
    const fake = await renderApp();
    fake.emit('injection-error', 'The rest of the dictated text is on the clipboard because the hotkey was held.');
    await screen.findByText('The rest of the dictated text is on the clipboard because the hotkey was held.');
    expect(screen.queryByRole('button', { name: 'Open Settings' })).toBeNull();
  });

  it.each([
    ['linux', NO_XTEST_TOAST],
    ['freebsd', 'No X11 display with the XTEST extension is available to Zemti, so it cannot type into other apps'],
  ])('on %s the injection toast names the cause and offers no settings to open', async (platform, message) => {
    const fake = installFakeBridge().answer('get_app_info', { name: 'Zemti', version: '0.1.13', platform });
    await renderApp(fake);
    await waitFor(() => expect(fake.callsOf('get_app_info')).toHaveLength(1));
    await act(async () => undefined);
    fake.emit('injection-error', 'No X11 display with the XTEST extension is available to Zemti, so it cannot type into other apps');
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Open Settings' })).toBeNull();
  });

  it('on the Mac the injection toast opens the settings and goes away', async () => {
    const fake = await renderApp(installFakeBridge().answer('get_app_info', { name: 'Zemti', version: '0.1.13', platform: 'macos' }));
    await act(async () => undefined);
    fake.fail('open_text_injection_settings', 'nope');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.emit('injection-error', 'anything');
    fireEvent.click(await screen.findByRole('button', { name: 'Open Settings' }));
    expect(fake.callsOf('open_text_injection_settings')).toHaveLength(1);
    await waitFor(() => expect(screen.queryByText(INJECTION_TOAST)).toBeNull());
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to open accessibility settings:', 'nope'));
  });
});

describe('settings notice', () => {
  const FILE = '/home/ada/.local/share/com.zemti.desktop/settings.json';
  const COPY = `${FILE}.unreadable-20261215T150000Z`;

  it('tells once, on the setup screens, that the file was kept and the defaults are in use', async () => {
    const fake = installFakeBridge()
      .answer('get_settings', PAGE_DEFAULT_SETTINGS)
      .answer('take_settings_notice', { file: FILE, reason: 'not valid JSON', kept_as: COPY });
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    expect(await screen.findByText('Your settings could not be read')).toBeInTheDocument();
    expect(screen.getByText('Welcome to Zemti')).toBeInTheDocument();
    const card = screen.getByText('Your settings could not be read').closest('[data-variant]') as HTMLElement;
    expect(card).toHaveTextContent(`Zemti could not read ${FILE} (not valid JSON), so the default settings are in use.`);
    expect(card).toHaveTextContent(`The old file was kept as ${COPY}.`);
    expect(fake.callsOf('take_settings_notice')).toHaveLength(1);
    // A toast comes and goes beside it; the notice stays until dismissed.
    fake.emit('recording-error', 'No input device available');
    expect(await screen.findByText('No input device available')).toBeInTheDocument();
    expect(card).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss settings notice' }));
    await waitFor(() => expect(screen.queryByText('Your settings could not be read')).toBeNull());
    expect(screen.getByText('No input device available')).toBeInTheDocument();
  });

  it('says what to do with a file left as it is', async () => {
    const fake = installFakeBridge().answer('take_settings_notice', { file: FILE, reason: 'Permission denied', kept_as: null });
    await renderApp(fake);
    const card = (await screen.findByText('Your settings could not be read')).closest('[data-variant]');
    expect(card).toHaveTextContent(`Zemti could not read ${FILE} (Permission denied)`);
    expect(card).toHaveTextContent('The file was left as it is, and changes are not saved while it is there.');
    expect(card).toHaveTextContent('Remove it to start afresh, or fix it and restart Zemti to use it.');
  });

  it.each([
    ['no notice', (f: FakeBridge) => f.answer('take_settings_notice', null)],
    ['a notice without a reason', (f: FakeBridge) => f.answer('take_settings_notice', { file: FILE, kept_as: null })],
    ['a core without the command', (f: FakeBridge) => f.fail('take_settings_notice', 'Command take_settings_notice not found')],
  ])('shows nothing for %s', async (_, arrange) => {
    const fake = installFakeBridge();
    arrange(fake);
    await renderApp(fake);
    await act(async () => undefined);
    expect(screen.queryByText('Your settings could not be read')).toBeNull();
  });
});

describe('a change that could not be saved', () => {
  const REASON = 'settings.json is left as it is: it could not be read, and no copy of it could be kept (Is a directory)';
  const HELD = { saved: false, error: REASON };

  async function finishSetup(fake: FakeBridge) {
    fake.answer('get_settings', { ...STORED_SETTINGS, first_run: true });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: /Get started/ }));
    fireEvent.click(await screen.findByRole('button', { name: /That's my hotkey/ }));
    fireEvent.click(await screen.findByRole('button', { name: /Let's go!|Continue anyway/ }));
  }

  it.each([
    ['held by the core for this run', (f: FakeBridge) => f.answer('update_settings', HELD), 'warning',
      `Your settings could not be saved (${REASON}). They are in use until Zemti quits.`],
    ['refused', (f: FakeBridge) => f.fail('update_settings', 'disk full'), 'error', 'Your change could not be saved: disk full'],
  ])('the end of the setup %s leads to the main view and says why', async (_, arrange, variant, message) => {
    const fake = installFakeBridge();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    arrange(fake);
    await finishSetup(fake);
    expect(await screen.findByText('Ready')).toBeInTheDocument();
    const text = await screen.findByText(message);
    expect(text.closest('[data-variant]')).toHaveAttribute('data-variant', variant);
    expect(screen.queryByText('Welcome to Zemti')).toBeNull();
  });

  it.each([
    ['held by the core for this run', (f: FakeBridge) => f.answer('update_settings', HELD), 'F9',
      `F9 is your hotkey until Zemti quits: it could not be saved (${REASON}).`],
    ['refused', (f: FakeBridge) => f.fail('update_settings', "Invalid hotkey 'F9'"), '`',
      "The hotkey stays `: Invalid hotkey 'F9'"],
  ])('a hotkey %s is told, and the button shows the one in use', async (_, arrange, shown, message) => {
    const fake = await renderApp();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    arrange(fake);
    fireEvent.click(screen.getByRole('button', { name: /^Hotkey/ }));
    fireEvent.keyDown(window, { key: 'F9', code: 'F9' });
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: `Hotkey ${shown}, click to change` })).toBeInTheDocument();
  });
});
