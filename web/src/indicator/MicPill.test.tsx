import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { MicPill } from './MicPill';
import { barHeight } from './LevelBars';

const pill = () => screen.getByTestId('mic-pill');
const flush = () => act(async () => undefined);

async function renderPill(fake: FakeBridge = installFakeBridge()) {
  render(<MicPill />);
  await flush();
  return fake;
}

describe('MicPill', () => {
  it.each([
    ['idle', null, 'Ready: press hotkey', ''],
    ['recording', 'cloud', 'Listening: speak now', 'cloud'],
    ['processing', 'local', 'Thinking: one moment', 'local'],
    ['done', 'local', 'Done: inserted', 'local'],
    ['idle', 'local', 'Ready: press hotkey', ''],
  ])('%s (mode %s) is labelled "%s"', async (state, mode, label, shownMode) => {
    const fake = await renderPill();
    fake.emit('state-changed', { state, mode });
    await flush();
    expect(pill()).toHaveAccessibleName(label);
    expect(pill().querySelector('.uppercase')?.textContent ?? '').toBe(shownMode);
  });

  it('sends one toggle for two clicks 50 ms apart, and accepts the next after the pause', async () => {
    const fake = await renderPill();
    vi.useFakeTimers();
    fireEvent.click(pill());
    await act(async () => vi.advanceTimersByTime(50));
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(180));
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(2);
  });

  it('waits for the answer before the pause starts', async () => {
    const fake = await renderPill();
    fake.hold('toggle_dictation');
    vi.useFakeTimers();
    fireEvent.click(pill());
    await act(async () => vi.advanceTimersByTime(1000));
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(1);
    await act(async () => fake.pending('toggle_dictation')[0].reject('boom'));
    await act(async () => vi.advanceTimersByTime(179));
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(2);
  });

  it.each(['processing', 'done'])('ignores clicks while %s', async (state) => {
    const fake = await renderPill();
    fake.emit('state-changed', { state, mode: 'cloud' });
    expect(pill()).toBeDisabled();
    fireEvent.click(pill());
    expect(fake.callsOf('toggle_dictation')).toHaveLength(0);
  });

  it.each([
    ['a check finds the permission missing', { platform: 'macos', accessibility_trusted: false }, [], true],
    ['the permission is granted', { platform: 'macos', accessibility_trusted: true }, [], false],
    ['not on the Mac', { platform: 'linux', accessibility_trusted: false }, [], false],
    ['an injection error arrives', null, [['injection-error', 'no access']], true],
    ['a typed result follows it', null, [['injection-error', 'x'], ['transcription-ready', { text: 'a', injected: true }]], false],
    ['an untyped result follows it', null, [['injection-error', 'x'], ['transcription-ready', { text: 'a', injected: false }]], true],
  ] as const)('blocked when %s: %s', async (_, status, events, blocked) => {
    const fake = installFakeBridge();
    if (status) fake.answer('text_injection_status', status);
    await renderPill(fake);
    for (const [name, payload] of events) fake.emit(name, payload);
    expect(pill()).toHaveAttribute('data-shown', blocked ? 'blocked' : 'idle');
  });

  it('while blocked opens the settings instead of dictating, and recovers at the next check', async () => {
    const fake = installFakeBridge().answer('text_injection_status', { platform: 'macos', accessibility_trusted: false });
    await renderPill(fake);
    expect(pill()).toHaveAccessibleName('Needs access: enable Accessibility');
    fireEvent.click(pill());
    expect(fake.callsOf('open_text_injection_settings')).toHaveLength(1);
    expect(fake.callsOf('toggle_dictation')).toHaveLength(0);
    // Blocked only shows while idle.
    fake.emit('state-changed', { state: 'recording', mode: 'local' });
    expect(pill()).toHaveAttribute('data-shown', 'recording');
    fake.answer('text_injection_status', { platform: 'macos', accessibility_trusted: true });
    vi.useFakeTimers();
    await act(async () => vi.advanceTimersByTime(1200));
    fake.emit('state-changed', { state: 'idle', mode: null });
    await flush();
    expect(pill()).toHaveAccessibleName('Ready: press hotkey');
  });

  it('a recording error returns to idle; a failed check clears blocked', async () => {
    vi.useFakeTimers();
    const fake = installFakeBridge().answer('text_injection_status', { platform: 'macos', accessibility_trusted: false });
    await renderPill(fake);
    fake.emit('state-changed', { state: 'recording', mode: 'cloud' });
    expect(pill()).toHaveAttribute('data-shown', 'recording');
    fake.emit('recording-error', 'No input device available');
    expect(pill()).toHaveAttribute('data-shown', 'blocked');
    fake.fail('text_injection_status', 'gone');
    await act(async () => vi.advanceTimersByTime(1200));
    expect(pill()).toHaveAttribute('data-shown', 'idle');
  });

  it('subscribes in order and unsubscribes on unmount', async () => {
    const fake = installFakeBridge();
    const { unmount } = render(<MicPill />);
    await flush();
    expect(fake.listenerCount).toBe(4);
    unmount();
    expect(fake.listenerCount).toBe(0);
  });
});

describe('LevelBars', () => {
  it.each([
    [0, [5.392, 5.728, 6.12, 5.8064, 5.448]],
    [1, [9.9, 14.1, 19, 15.08, 10.6]],
  ])('at level %s the bars are %o px high', (level, heights) => {
    [0.35, 0.65, 1, 0.72, 0.4].forEach((w, i) => expect(barHeight(level, w)).toBeCloseTo(heights[i], 6));
  });
});
