// The built pages in Debian's chromium against a fake core: rendering in both
// themes, the key flows, computed styles that matter, and screenshots for review.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { animationsDoneScript } from './animations.mjs';
import { launchBrowser, openPage, startServer } from './harness.mjs';

const shots = process.env.ZEMTI_WEB_SHOTS || join(process.cwd(), 'screenshots');
let server;
let browser;

before(async () => {
  await mkdir(shots, { recursive: true });
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__zemtiFake.emit(n, p), [name, payload]);
const calls = (page, command) =>
  page.evaluate((c) => window.__zemtiFake.calls.filter((x) => x.command === c), command);
// Until the page's animations have played out (not for a time: a loaded
// machine draws them more slowly).
const settle = (page) => page.evaluate(animationsDoneScript());
// Changes the dictation state in every animation frame for a while, ending
// idle: exits then end in the same render as a further change.
const churn = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const states = ['recording', 'processing', 'done', 'idle'];
        let n = 0;
        const step = () => {
          const state = states[n % states.length];
          window.__zemtiFake.emit('state-changed', { state, mode: state === 'idle' ? null : 'cloud' });
          n += 1;
          if (n < 240) requestAnimationFrame(step);
          else resolve();
        };
        requestAnimationFrame(step);
      }),
  );

describe('main page', () => {
  for (const theme of ['dark', 'light']) {
    it(`renders the main view in the ${theme} theme`, async () => {
      const { page, context, errors } = await openPage(browser, `${server.url}/index.html`, { settings: { theme } });
      await page.getByText('Ready').waitFor();
      const styles = await page.evaluate(() => {
        const html = getComputedStyle(document.documentElement);
        return {
          bg: html.getPropertyValue('--bg').trim(),
          surface: html.getPropertyValue('--surface').trim(),
          fg: html.getPropertyValue('--fg').trim(),
          body: getComputedStyle(document.body).backgroundColor,
          overflow: getComputedStyle(document.body).overflow,
        };
      });
      if (theme === 'dark') {
        assert.deepEqual(styles, { bg: '#0A0A0B', surface: '#16161A', fg: '#F5F5F7', body: 'rgb(10, 10, 11)', overflow: 'hidden' });
      } else {
        assert.deepEqual(styles, { bg: '#FFFFFF', surface: '#FAFAFA', fg: '#0A0A0B', body: 'rgb(255, 255, 255)', overflow: 'hidden' });
      }
      await settle(page);
      await page.screenshot({ path: join(shots, `main-idle-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('walks a dictation: recording, transcript with a toast, then idle', async () => {
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`, { level: 0.18 });
    await page.getByText('Ready').waitFor();
    await emit(page, 'state-changed', { state: 'recording', mode: 'local' });
    await page.getByText('Listening…').waitFor();
    await page.getByText('🔒 Private').waitFor();
    assert.equal(await page.getByRole('radio', { name: 'Local' }).isDisabled(), true);
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-recording.png') });
    assert.ok((await calls(page, 'get_audio_level')).length > 5, 'the level is polled while recording');

    await emit(page, 'state-changed', { state: 'processing', mode: 'local' });
    await page.getByText('Processing…').waitFor();
    await emit(page, 'auto-fallback', { from: 'cloud', reason: 'no_api_key', to: 'local' });
    await emit(page, 'transcription-ready', {
      mode: 'local', duration_secs: 3.2, is_all_silence: false, text: 'Meet me at the station at five.',
      transcription_ms: 812, cleanup_ms: 41, fell_back: true, llm_polished: true,
      original: 'um meet me at the station at five', injected: true, injection_method: 'Typing',
    });
    await emit(page, 'state-changed', { state: 'done', mode: 'local' });
    await page.getByText('Inserted at cursor').waitFor();
    await page.getByText('Switched to local mode (no API key)').waitFor();
    await page.getByText('812ms + 41ms cleanup').waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-transcript-toast.png') });

    await page.getByText('Show raw transcript').click();
    await page.getByText('um meet me at the station at five').waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await page.getByText('Switched to local mode (no API key)').waitFor({ state: 'detached' });
    await emit(page, 'state-changed', { state: 'idle', mode: null });
    await page.getByText('Ready').waitFor();
    assert.equal(await page.getByRole('radio', { name: 'Local' }).isDisabled(), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a failed dictation keeps its error toast when its fallback arrives with it', async () => {
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`);
    await page.getByText('Ready').waitFor();
    await emit(page, 'state-changed', { state: 'recording', mode: 'cloud' });
    await emit(page, 'state-changed', { state: 'processing', mode: 'cloud' });
    // Both in one task, as the shell delivers them.
    await page.evaluate(() => {
      window.__zemtiFake.emit('auto-fallback', { from: 'cloud', reason: 'no_api_key', to: 'local' });
      window.__zemtiFake.emit('recording-error', 'Local whisper model is not available. Download a model first.');
      window.__zemtiFake.emit('state-changed', { state: 'idle', mode: null });
    });
    await page.getByText('Local whisper model is not available. Download a model first.').waitFor();
    await settle(page);
    assert.equal(await page.getByText('Switched to local mode (no API key)').count(), 0);
    assert.equal(await page.locator('[data-variant="error"]').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('on Linux a display without XTEST is named as the cause, with no settings to open', async () => {
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`);
    await page.getByText('Ready').waitFor();
    await page.waitForFunction(() => window.__zemtiFake.calls.some((c) => c.command === 'get_app_info'));
    await emit(page, 'injection-error', 'No X11 display with the XTEST extension is available to Zemti, so it cannot type into other apps');
    const toast = page.locator('[data-variant="error"]');
    await toast.getByText('this X display offers no XTEST extension', { exact: false }).waitFor();
    assert.doesNotMatch(await toast.innerText(), /remove Zemti|'\+'|'-'/);
    assert.equal(await toast.getByRole('button', { name: 'Open Settings' }).count(), 0);
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-no-xtest-toast.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('downloads the model with progress', async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`, {
      model: { model_name: 'ggml-small.en.bin', installed: false, size_mb: null, path: '/m' },
    });
    await page.getByText('~466MB one-time download for offline dictation.').waitFor();
    await emit(page, 'model-download-progress', {
      model_name: 'ggml-small.en.bin', downloaded_bytes: 121900000, total_bytes: 487600000, progress: 0.25,
    });
    await page.getByText('122MB / 488MB').waitFor();
    const bar = page.getByRole('progressbar');
    assert.equal(await bar.getAttribute('aria-valuenow'), '25');
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-model-downloading.png') });
    await context.close();
  });

  it('writes changes back: mode, polish, theme, and the settings panel', async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`, {
      cloud: { available: false, has_api_key: false, online: true },
    });
    await page.getByText('no key').waitFor();
    await page.getByRole('radio', { name: 'Local' }).click();
    await page.getByText('Disabled in Local Mode to guarantee 100% offline privacy').waitFor();
    const saved = await calls(page, 'update_settings');
    assert.equal(saved.at(-1).args.settings.mode, 'local');
    assert.equal(Object.keys(saved.at(-1).args.settings).length, 16);

    await page.getByRole('button', { name: 'Open settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByText('Built-in Microphone').waitFor();
    await dialog.getByRole('radio', { name: 'light' }).click();
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-settings-light.png') });
    await dialog.getByRole('button', { name: 'Close settings' }).click();
    await dialog.waitFor({ state: 'detached' });
    await context.close();
  });

  it('captures a hotkey from real key presses', async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`);
    await page.getByText('Ready').waitFor();
    const capture = page.getByRole('button', { name: /^Hotkey/ });
    for (const [keys, stored] of [
      [['Control+Shift+KeyK'], 'CommandOrControl+Shift+K'],
      [['Shift', 'Alt+Shift+F5'], 'Alt+Shift+F5'],
      [['Space'], 'Space'],
      [['Escape'], null],
      [['Backquote'], 'Backquote'],
    ]) {
      const before = (await calls(page, 'update_settings')).length;
      await capture.click();
      await page.getByText('Press any key…').waitFor();
      for (const k of keys) await page.keyboard.press(k);
      await page.getByText('Press any key…').waitFor({ state: 'detached' });
      const saved = await calls(page, 'update_settings');
      if (stored === null) assert.equal(saved.length, before);
      else assert.equal(saved.at(-1).args.settings.hotkey, stored);
    }
    await page.getByText('Ctrl+Shift+K').waitFor({ state: 'detached' });
    await context.close();
  });

  it('shows onboarding on the first run', async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`, { settings: { first_run: true } });
    await page.getByText('Welcome to Zemti').waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-onboarding.png') });
    await context.close();
  });

  it('tells once, over the setup screens, that the settings could not be read', async () => {
    const file = '/home/ada/.local/share/com.zemti.desktop/settings.json';
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`, {
      settings: { first_run: true },
      settingsNotice: { file, reason: 'Permission denied', kept_as: null },
    });
    await page.getByText('Welcome to Zemti').waitFor();
    const notice = page.locator('[data-variant="warning"]', { hasText: 'Your settings could not be read' });
    await notice.waitFor();
    assert.match(await notice.innerText(), /Permission denied/);
    assert.equal((await calls(page, 'take_settings_notice')).length, 1);
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-settings-notice.png') });
    await page.getByRole('button', { name: 'Dismiss settings notice' }).click();
    await notice.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Every text of the step whole (none cut or overflowing), and a way on whatever was found.
  for (const [name, config, mic, typing, button] of [
    ['with a microphone', {}, 'Using Built-in Microphone', 'Zemti types your words through the X server’s XTEST extension', "Let's go!"],
    ['with only a monitor and no XTEST', { devices: [], injection: { accessibility_trusted: false, platform: 'linux' } },
      'No microphone found — connect one, or choose one in Settings later',
      'This X display offers no XTEST extension, which Zemti needs to type your words', 'Continue anyway'],
  ]) {
    it(`the setup checks on Linux ${name}`, async () => {
      const { page, context, errors } = await openPage(browser, `${server.url}/index.html`, {
        settings: { first_run: true },
        ...config,
      });
      await page.getByRole('button', { name: 'Get started' }).click();
      await page.getByRole('button', { name: "That's my hotkey" }).click();
      await page.getByText('Two quick checks').waitFor();
      await page.getByText(mic).waitFor();
      await page.getByText(typing).waitFor();
      await settle(page);
      const cut = await page.evaluate(() =>
        [...document.querySelectorAll('p, h1, button')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === 'ellipsis')
          .map((el) => el.textContent),
      );
      assert.deepEqual(cut, []);
      await page.screenshot({ path: join(shots, `main-onboarding-checks-${name.replaceAll(' ', '-')}.png`) });
      await page.getByRole('button', { name: button }).click();
      await page.getByText('Ready').waitFor();
      const saved = await calls(page, 'update_settings');
      assert.equal(saved.at(-1).args.settings.first_run, false);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // The settings file is a folder the store may not replace: each save fails.
  const REASON = 'settings.json is left as it is: it could not be read, and no copy of it could be kept (Is a directory)';
  for (const [name, config, message] of [
    ['held for this run', { unsaved: REASON }, `Your settings could not be saved (${REASON}). They are in use until Zemti quits.`],
    ['refused', { failures: { update_settings: 'disk full' } }, 'Your change could not be saved: disk full'],
  ]) {
    it(`setup screens whose save is ${name} say why and lead on to the main view`, async () => {
      const { page, context } = await openPage(browser, `${server.url}/index.html`, {
        settings: { first_run: true },
        settingsNotice: { file: '/home/ada/.local/share/com.zemti.desktop/settings.json', reason: 'not a regular file', kept_as: null },
        ...config,
      });
      await page.getByRole('button', { name: 'Get started' }).click();
      await page.getByRole('button', { name: 'Hotkey `, click to change' }).click();
      await page.keyboard.press('F9');
      const hotkey = config.unsaved
        ? `F9 is your hotkey until Zemti quits: it could not be saved (${REASON}).`
        : 'The hotkey stays `: disk full';
      await page.getByText(hotkey).waitFor();
      await page.getByRole('button', { name: `Hotkey ${config.unsaved ? 'F9' : '`'}, click to change` }).waitFor();
      await page.getByRole('button', { name: "That's my hotkey" }).click();
      await page.getByRole('button', { name: "Let's go!" }).click();
      await page.getByText('Ready').waitFor();
      await page.getByText(message).waitFor();
      await settle(page);
      await page.screenshot({ path: join(shots, `main-setup-save-${name.replaceAll(' ', '-')}.png`) });
      assert.equal(await page.getByText('Welcome to Zemti').count(), 0);
      await context.close();
    });
  }

  it('on a 1280×800 screen nothing to read or click lies under the pill, and no description is cut', async () => {
    const screen = { width: 1280, height: 800 };
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`, {}, { width: 480, height: 680, screen });
    await page.getByText('Ready').waitFor();
    // The main window centred on the screen; the indicator window (260×108)
    // centred 96 px above the screen's bottom, its 56 px pill in its middle;
    // in the page's coordinates, with a few pixels of margin.
    const left = (screen.width - 480) / 2;
    const top = (screen.height - 680) / 2;
    const pill = {
      x: (screen.width - 260) / 2 - left,
      y: screen.height - 96 - 108 + 26 - top - 8,
      width: 260,
      height: 56 + 16,
    };
    const underPill = () =>
      page.evaluate((p) => {
        const hits = [];
        for (const el of document.querySelectorAll('body *')) {
          const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
          const control = el.matches('button, input, [role="radio"], [role="switch"], a');
          if (!own && !control) continue;
          if (getComputedStyle(el).visibility === 'hidden') continue;
          // What shows of it: its box cut by every ancestor that clips.
          const b = el.getBoundingClientRect();
          const r = { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
          for (let a = el.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflow === 'visible') continue;
            const c = a.getBoundingClientRect();
            r.left = Math.max(r.left, c.left);
            r.top = Math.max(r.top, c.top);
            r.right = Math.min(r.right, c.right);
            r.bottom = Math.min(r.bottom, c.bottom);
          }
          if (r.right <= r.left || r.bottom <= r.top) continue;
          if (r.right > p.x && r.left < p.x + p.width && r.bottom > p.y && r.top < p.y + p.height) {
            hits.push(el.textContent.trim().slice(0, 40) || el.getAttribute('aria-label') || el.tagName);
          }
        }
        return hits;
      }, pill);
    const cut = (scope) =>
      page.evaluate(
        (s) =>
          [...document.querySelectorAll(`${s} p`)]
            .filter((el) => el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === 'ellipsis')
            .map((el) => el.textContent),
        scope,
      );
    // The pill drawn where it lies, for the screenshots.
    const drawPill = () =>
      page.evaluate((p) => {
        const el = document.createElement('div');
        el.style.cssText = `position:fixed;z-index:100;pointer-events:none;left:${p.x + 40}px;top:${p.y + 8}px;width:${p.width - 80}px;height:56px;border-radius:28px;background:rgba(14,16,22,0.85);outline:1px dashed #f59e0b`;
        document.body.append(el);
      }, pill);

    await settle(page);
    assert.deepEqual(await underPill(), [], 'main view');
    assert.deepEqual(await cut('footer'), []);
    await drawPill();
    await page.screenshot({ path: join(shots, 'main-pill-1280x800.png') });

    await page.getByRole('button', { name: 'Open settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByText('Built-in Microphone').waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, 'main-settings-pill-1280x800.png') });
    assert.deepEqual(await underPill(), [], 'settings');
    assert.deepEqual(await cut('[role="dialog"]'), []);
    // Scrolled to its end, the panel still keeps clear of the pill.
    await page.evaluate(() => {
      const panel = document.querySelector('[role="tabpanel"]');
      panel.scrollTop = panel.scrollHeight;
    });
    await settle(page);
    assert.deepEqual(await underPill(), [], 'settings scrolled to the end');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a focused control shows the focus ring', async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`);
    await page.getByText('Ready').waitFor();
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
    });
    assert.equal(outline, 'solid 2px rgb(99, 102, 241)');
    await context.close();
  });

  it('the orb ends on the current state when changes land during its animations', async () => {
    const { page, context, errors } = await openPage(browser, `${server.url}/index.html`);
    await page.getByText('Ready').waitFor();
    await churn(page);
    // One idle visual on the stage and only the idle text, however slow the frames.
    await page.waitForFunction(
      () => {
        const orb = document.querySelector('[data-testid="status-orb"]');
        const [stage, text] = orb.children;
        return (
          orb.dataset.state === 'idle' &&
          stage.children.length === 1 &&
          stage.querySelector('.lucide-mic') !== null &&
          text.children.length === 1 &&
          /^Ready\n/.test(text.innerText)
        );
      },
      null,
      { timeout: 5000 },
    );
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('indicator page', () => {
  const open = (config = {}) => openPage(browser, `${server.url}/mic-indicator.html`, config, { width: 260, height: 108 });

  it('paints nothing behind the pill, which is 56 px high and at least 180 px wide', async () => {
    const { page, context, errors } = await open();
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    const s = await page.evaluate(() => {
      const bg = (el) => getComputedStyle(el).backgroundColor;
      const pill = document.querySelector('[data-testid="mic-pill"]');
      return {
        html: bg(document.documentElement),
        body: bg(document.body),
        root: bg(document.getElementById('mic-root')),
        main: bg(document.querySelector('main')),
        height: pill.offsetHeight,
        width: pill.offsetWidth,
      };
    });
    assert.deepEqual([s.html, s.body, s.root, s.main], Array(4).fill('rgba(0, 0, 0, 0)'));
    assert.equal(Math.round(s.height), 56);
    assert.ok(s.width >= 180, `pill width ${s.width}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the pill ends on the current state when changes land during its animations', async () => {
    const { page, context, errors } = await open();
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    await churn(page);
    await page.waitForFunction(
      () => {
        const pill = document.querySelector('[data-testid="mic-pill"]');
        const labels = pill.querySelector('.grid');
        // The orb holds its sheen and exactly one icon.
        const orb = pill.querySelector('.lucide-mic')?.parentElement?.parentElement;
        return (
          pill.dataset.shown === 'idle' &&
          labels.children.length === 1 &&
          labels.innerText === 'Ready\npress hotkey' &&
          orb?.children.length === 2
        );
      },
      null,
      { timeout: 5000 },
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('click-through: Ready, Listening, Thinking, Done, Ready', async () => {
    // Each state stays until the test moves on: a loaded machine may take longer to see one than it lasts.
    const { page, context } = await open({ held: true, level: 0.2 });
    const pill = page.getByTestId('mic-pill');
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    await settle(page);
    await pill.screenshot({ path: join(shots, 'indicator-idle.png'), omitBackground: true });
    await pill.click();
    await page.getByRole('button', { name: 'Listening: speak now' }).waitFor();
    assert.equal(await page.locator('main .uppercase').textContent(), 'cloud');
    await settle(page);
    await page.screenshot({ path: join(shots, 'indicator-recording.png'), omitBackground: true });
    await pill.click();
    await page.getByRole('button', { name: 'Thinking: one moment' }).waitFor();
    await page.screenshot({ path: join(shots, 'indicator-processing.png'), omitBackground: true });
    await page.evaluate(() => window.__zemtiFake.finishDictation('done'));
    await page.getByRole('button', { name: 'Done: inserted' }).waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, 'indicator-done.png'), omitBackground: true });
    await page.evaluate(() => window.__zemtiFake.finishDictation('idle'));
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    assert.equal((await calls(page, 'toggle_dictation')).length, 2);
    await context.close();
  });

  it('the pill is sharp again once the pointer has left it, also when it leaves the window', async () => {
    const { page, context, errors } = await open();
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    const transform = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="mic-pill"]')).transform);
    // The pill comes to rest on `want`: its transitions have ended there.
    const restsAt = async (want, message) => {
      await settle(page);
      assert.equal(await transform(), want, message);
    };
    await restsAt('none');
    const leaves = {
      // Into the window's margin: the page sees the pointer go.
      'to the margin': () => page.mouse.move(4, 4),
      // Out of the window: the shell's web view reports only a mouse leave.
      'out of the window': () =>
        page.evaluate(() => {
          const inner = document.querySelector('[data-testid="mic-pill"] span');
          inner.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: null }));
        }),
    };
    for (const [how, leave] of Object.entries(leaves)) {
      await page.mouse.move(130, 54);
      await restsAt('matrix(1.015, 0, 0, 1.015, 0, -1)', 'lifted and grown under the pointer');
      await leave();
      await restsAt('none', `still transformed after the pointer left ${how}`);
      if (how === 'out of the window') await page.mouse.move(4, 4);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the pill rests untransformed after the pointer only brushes it', async () => {
    const { page, context, errors } = await open();
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    await settle(page);
    const transform = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="mic-pill"]')).transform);
    // The pointer leaves as soon as the lift has begun: the way back starts
    // while the way up is still in its first frames.
    for (let i = 0; i < 12; i += 1) {
      await page.mouse.move(130, 54);
      await page.waitForFunction(
        () => getComputedStyle(document.querySelector('[data-testid="mic-pill"]')).transform !== 'none',
        null,
        { polling: 'raf' },
      );
      await page.mouse.move(4, 4);
      await settle(page);
      assert.equal(await transform(), 'none', `pass ${i + 1}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('without the permission reads "Needs access" and opens the settings', async () => {
    const { page, context } = await open({ injection: { accessibility_trusted: false, platform: 'macos' } });
    await page.getByRole('button', { name: 'Needs access: enable Accessibility' }).waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, 'indicator-blocked.png'), omitBackground: true });
    await page.getByTestId('mic-pill').click();
    await page.waitForFunction(() => window.__zemtiFake.calls.some((c) => c.command === 'open_text_injection_settings'));
    assert.equal((await calls(page, 'open_text_injection_settings')).length, 1);
    assert.equal((await calls(page, 'toggle_dictation')).length, 0);
    await context.close();
  });
});
