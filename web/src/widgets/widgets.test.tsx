import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeBridge } from '../test/fakeBridge';
import { formatHotkey } from './formatHotkey';
import { ModelCard } from './ModelCard';
import { TranscriptCard } from './TranscriptCard';
import { StatusOrb } from './StatusOrb';
import type { DownloadProgress, TranscriptionReady } from '../kit/model';

describe('formatHotkey', () => {
  it.each([
    ['CommandOrControl+Alt+Shift+Space', true, '⌘⌥⇧Space'],
    ['CommandOrControl+Shift+Space', false, 'Ctrl+Shift+Space'],
    ['Control+Backquote', true, 'Ctrl`'],
    ['Control+Backquote', false, 'Ctrl+`'],
    ['Backquote', false, '`'],
    ['Cmd+Option+K', false, '⌘+Alt+K'],
    ['Meta+Ctrl+F5', true, '⌘CtrlF5'],
    ['Alt+Shift+ArrowUp', false, 'Alt+Shift+ArrowUp'],
  ])('%s on mac=%s reads %s', (accelerator, mac, shown) => {
    expect(formatHotkey(accelerator, mac)).toBe(shown);
  });

  it('takes the platform from the web view', () => {
    const spy = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    expect(formatHotkey('CommandOrControl+K')).toBe('Ctrl+K');
    spy.mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)');
    expect(formatHotkey('CommandOrControl+K')).toBe('⌘K');
    spy.mockRestore();
  });
});

const status = (model_name: string, installed = false) => ({ model_name, installed, size_mb: null, path: '' });
const progress = (downloaded_bytes: number, total_bytes: number | null, p: number | null): DownloadProgress => ({
  model_name: 'ggml-small.en.bin',
  downloaded_bytes,
  total_bytes,
  progress: p,
});

describe('ModelCard', () => {
  it.each([
    ['ggml-large-v3-turbo.bin', '~1.6GB'],
    ['ggml-tiny.en.bin', '~75MB'],
    ['ggml-base.en.bin', '~147MB'],
    ['ggml-small.en.bin', '~466MB'],
    ['custom.bin', '~466MB'],
  ])('offers %s as a %s download', (name, label) => {
    render(<ModelCard status={status(name)} progress={null} onDownload={async () => undefined} loading={false} />);
    expect(screen.getByText('Local model needed')).toBeInTheDocument();
    expect(screen.getByText(`${label} one-time download for offline dictation.`)).toBeInTheDocument();
  });

  it.each([
    [progress(3_600_000, null, null), '4MB downloaded', 0],
    [progress(121_900_000, 487_600_000, 0.25), '122MB / 488MB', 25],
    [progress(1_000_000, 0, 0), '1MB downloaded', 0],
    [progress(480_000_000, 487_600_000, 0.9849), '480MB / 488MB', 98],
  ])('while downloading shows %#', (p, subtitle, percent) => {
    render(<ModelCard status={status('ggml-small.en.bin')} progress={p} onDownload={async () => undefined} loading={false} />);
    expect(screen.getByText('Downloading speech model…')).toBeInTheDocument();
    expect(screen.getByText(subtitle)).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', String(percent));
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('draws nothing while loading or without a status', () => {
    const { container, rerender } = render(
      <ModelCard status={status('x')} progress={null} onDownload={async () => undefined} loading />,
    );
    expect(container).toBeEmptyDOMElement();
    rerender(<ModelCard status={null} progress={null} onDownload={async () => undefined} loading={false} />);
    expect(container).toBeEmptyDOMElement();
  });

  it('reads "Starting…" until the call ends, then shows its failure until the next click', async () => {
    let fail!: (e: unknown) => void;
    const onDownload = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    const { rerender } = render(
      <ModelCard status={status('ggml-small.en.bin')} progress={null} onDownload={onDownload} loading={false} />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    expect(screen.getByRole('button', { name: 'Starting…' })).toBeDisabled();
    // The final progress event returns the card to its offer with the button still busy.
    rerender(
      <ModelCard
        status={status('ggml-small.en.bin')}
        progress={progress(487_600_000, 487_600_000, 1)}
        onDownload={onDownload}
        loading={false}
      />,
    );
    expect(screen.getByRole('button', { name: 'Starting…' })).toBeDisabled();
    await act(async () => fail('Download failed: HTTP 404'));
    expect(screen.getByRole('alert')).toHaveTextContent('Download failed: HTTP 404');
    expect(screen.getByRole('button', { name: 'Download' })).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(onDownload).toHaveBeenCalledTimes(2);
  });
});

const result = (over: Partial<TranscriptionReady> = {}): TranscriptionReady => ({
  text: 'Hello world.',
  original: 'hello world',
  mode: 'local',
  duration_secs: 2.345,
  transcription_ms: 812,
  cleanup_ms: 41,
  llm_polished: false,
  injected: true,
  ...over,
});

describe('TranscriptCard', () => {
  it.each([
    ['differs', { original: 'um hello world' }, true],
    ['same after trimming', { text: 'Hello world.', original: '  Hello world.\n' }, false],
    ['empty', { original: '   ' }, false],
  ])('raw transcript section when the original %s', (_, over, shown) => {
    render(<TranscriptCard result={result(over)} />);
    expect(screen.queryByText('Show raw transcript') !== null).toBe(shown);
  });

  it.each([
    [812, 41, '812ms + 41ms cleanup'],
    [null, 41, ' + 41ms cleanup'],
    [812, null, '812ms'],
    [null, null, null],
  ])('timings for %s and %s', (t, c, text) => {
    const { container } = render(<TranscriptCard result={result({ transcription_ms: t, cleanup_ms: c })} />);
    const footer = container.querySelector('footer');
    expect(footer?.textContent ?? null).toBe(text);
  });

  it('shows the header facts', () => {
    render(<TranscriptCard result={result({ llm_polished: true, injected: false, mode: 'cloud' })} />);
    expect(screen.getByText('2.3s · cloud')).toBeInTheDocument();
    expect(screen.getByText('polished')).toBeInTheDocument();
    expect(screen.getByText('not inserted')).toBeInTheDocument();
  });

  it('copies through the clipboard and says so for 2 s', async () => {
    vi.useFakeTimers();
    const fake = installFakeBridge();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<TranscriptCard result={result()} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'copy' })));
    expect(writeText).toHaveBeenCalledWith('Hello world.');
    expect(screen.getByRole('button', { name: 'copied!' })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.getByRole('button', { name: 'copy' })).toBeInTheDocument();
    expect(fake.callsOf('test_injection')).toHaveLength(0);
  });

  it('falls back to test_injection when the clipboard refuses, without "copied!"', async () => {
    const fake = installFakeBridge().fail('test_injection', 'ignored');
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('denied')) },
      configurable: true,
    });
    render(<TranscriptCard result={result()} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'copy' })));
    expect(fake.callsOf('test_injection')).toEqual([{ command: 'test_injection', args: { text: 'Hello world.' } }]);
    expect(screen.getByRole('button', { name: 'copy' })).toBeInTheDocument();
  });
});

describe('StatusOrb', () => {
  it.each([
    ['idle', null, 'Ready', '` to dictate'],
    ['recording', 'local', 'Listening…', '🔒 Private'],
    ['recording', 'cloud', 'Listening…', '⚡ Cloud'],
    ['recording', null, 'Listening…', '⚡ Cloud'],
    ['processing', 'cloud', 'Processing…', null],
    ['done', 'local', 'Done', 'Inserted at cursor'],
  ] as const)('%s with mode %s reads %s / %s', (state, mode, first, second) => {
    installFakeBridge();
    const { container } = render(<StatusOrb state={state} mode={mode} hotkey="Backquote" />);
    const lines = [...container.querySelectorAll('p')].map((p) => p.textContent);
    expect(lines).toEqual(second === null ? [first] : [first, second]);
  });

  it('labels the mode dot only while recording with a known mode', () => {
    installFakeBridge();
    const { rerender } = render(<StatusOrb state="recording" mode="local" hotkey="Backquote" />);
    expect(screen.getByRole('img', { name: 'local mode' })).toBeInTheDocument();
    rerender(<StatusOrb state="recording" mode={null} hotkey="Backquote" />);
    expect(screen.queryByRole('img')).toBeNull();
  });
});
