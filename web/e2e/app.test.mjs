// The real executable with the built pages, driven over the web engine's
// remote debugging port on loopback. Needs the display and sound server that
// scripts/test starts.
import { after, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { animationsDoneScript } from './animations.mjs';

const exe = process.env.ZEMTI_EXE;
const skip =
  exe && existsSync(exe) && process.env.DISPLAY && process.env.XDG_RUNTIME_DIR
    ? false
    : 'needs the executable, the display and the sound server that scripts/test starts';
const shots = process.env.ZEMTI_WEB_SHOTS;

// Each test stops its application when it ends, passed or failed: a later
// test's application must be able to grab the same hotkey. The applications
// still running when this program ends any other way are killed too (on exit
// here, and by the kernel when this process dies: see launch).
const running = new Set();
after(async () => {
  for (const run of [...running]) await run.stop();
});
process.on('exit', () => {
  for (const run of running) run.kill();
});

const SETTINGS = {
  hotkey: 'F6', hotkey_mode: 'toggle', mode: 'cloud', microphone: null, language: 'auto', first_run: false,
  theme: 'dark', local_to_cloud_fallback: false, cloud_to_local_fallback: true, cleanup_remove_fillers: true,
  cleanup_apply_dictionary: true, cleanup_expand_snippets: true, cleanup_fix_punctuation: true,
  cleanup_llm_polish: false, writing_context: 'default', local_model: 'ggml-small.en.bin',
};

async function waitFor(fn, what, ms = 30000, context = () => '') {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${context()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A page's DevTools session: evaluate script, take a screenshot.
class PageSession {
  constructor(url, log) {
    this.log = log;
    this.ws = new WebSocket(url);
    this.next = 1;
    this.pending = new Map();
    this.ws.on('message', (data) => {
      const msg = JSON.parse(String(data));
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    });
    this.open = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error('the page closed its debugging connection'));
      this.pending.clear();
    });
  }
  async send(method, params = {}) {
    await this.open;
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${method} within 10 s`));
      }, 10000);
      this.pending.set(id, {
        resolve: (v) => {
          clearTimeout(timer);
          resolve(v);
        },
        reject: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
    return r.result.value;
  }
  waitFor(expression, what, ms = 30000) {
    return waitFor(() => this.evaluate(expression), what, ms, this.log);
  }
  // Clicks the button whose text or accessible name is `name`, once it is there.
  async click(name) {
    const js = JSON.stringify(name);
    await this.waitFor(
      `(() => { const b = [...document.querySelectorAll('button')].find((x) => !x.disabled && (x.textContent.trim() === ${js} || x.getAttribute('aria-label') === ${js})); if (b) b.click(); return Boolean(b); })()`,
      `the button ${name}`,
    );
  }
  // Until the page's animations have played out.
  animationsDone() {
    return this.evaluate(animationsDoneScript());
  }
  async screenshot(path) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
  }
}

const hasText = (text) => `document.body.innerText.includes(${JSON.stringify(text)})`;
const pillLabel = `(document.querySelector('[data-testid="mic-pill"]')?.getAttribute('aria-label') ?? '')`;

// The indicator page shows "Ready" as soon as it mounts, before its bridge has
// connected, and only from then on does it hear "state-changed": a hotkey
// pressed earlier would go unseen by it. Its event subscriptions are made the
// moment the bridge connects, before any command goes out, and it asks for
// text_injection_status every 1,200 ms; so a text_injection_status call seen
// leaving the page (its channel transport's sends, watched from now on) tells
// that it listens.
async function indicatorListening(page) {
  await page.evaluate(`(() => {
    if (window.__asked !== undefined) return;
    window.__asked = 0;
    const transport = qt.webChannelTransport;
    const send = transport.send;
    transport.send = function (message) {
      if (String(message).includes('text_injection_status')) window.__asked += 1;
      return send.apply(this, arguments);
    };
  })()`);
  await page.waitFor('window.__asked > 0', 'the indicator page listening for events');
}

/** Starts the executable with the given stored settings and a loopback speech service; `run.stop()` ends it. */
async function launch(settings, env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zemti-web-app-'));
  const data = join(dir, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ settings: { ...SETTINGS, ...settings } }));
  const logFile = join(dir, 'zemti.log');
  const readLog = () => {
    try {
      return readFileSync(logFile, 'utf8');
    } catch {
      return '';
    }
  };
  const run = { dir, data, uploads: 0, sessions: [], exit: null };
  const log = () => {
    const status = run.exit ? `\n[the executable ended: ${run.exit}]` : '';
    return readLog().split('\n').slice(-40).join('\n') + status;
  };
  run.log = log;
  const speech = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      run.uploads += 1;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ text: '  Um, hello from the pages.  ', language: 'en' }));
    });
  });
  await new Promise((r) => speech.listen(0, '127.0.0.1', r));
  const speechPort = speech.address().port;
  const debugPort = await freePort();
  const out = openSync(logFile, 'w');
  // In a process group of its own (with the web engine's helpers), and
  // killed by the kernel when this process dies.
  const app = spawn('setpriv', ['--pdeathsig', 'KILL', '--', exe], {
    cwd: dir,
    detached: true,
    stdio: ['ignore', out, out],
    env: {
      ...process.env,
      ZEMTI_DATA_DIR: data,
      ZEMTI_LOG: 'info',
      ZEMTI_LOG_STYLE: 'never',
      ZEMTI_PROBE_HOSTS: `127.0.0.1:${speechPort}`,
      ZEMTI_MOCK_GROQ_API_URL: `http://127.0.0.1:${speechPort}/transcribe`,
      ZEMTI_MODEL_BASE_URL: 'http://127.0.0.1:1/models',
      GROQ_API_KEY: 'gsk-web-test',
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || 'unix:path=/nonexistent',
      ...env,
    },
  });
  const exited = new Promise((resolve) => {
    app.on('exit', (code, signal) => {
      run.exit = signal ? `signal ${signal}` : `status ${code}`;
      resolve();
    });
  });
  run.fullLog = readLog;
  run.kill = () => {
    try {
      process.kill(-app.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  // Ends the application and waits until it has gone (its grabs with it).
  run.stop = async () => {
    if (!running.delete(run)) return;
    for (const s of run.sessions) s.ws.close();
    run.kill();
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
    speech.close();
    rmSync(dir, { recursive: true, force: true });
  };
  running.add(run);
  let targets;
  try {
    targets = await waitFor(
      async () => {
        const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
        const ok =
          list.some((t) => t.url.endsWith('/index.html')) && list.some((t) => t.url.endsWith('/mic-indicator.html'));
        return ok && list;
      },
      'both pages on the debugging port',
      30000,
      log,
    );
  } catch (e) {
    await run.stop();
    throw e;
  }
  run.page = (suffix) => {
    const t = targets.find((x) => x.type === 'page' && x.url.endsWith(suffix));
    assert.ok(t, `no page ${suffix} on the debugging port`);
    const s = new PageSession(t.webSocketDebuggerUrl, log);
    run.sessions.push(s);
    return s;
  };
  run.stored = () => JSON.parse(readFileSync(join(data, 'settings.json'), 'utf8')).settings;
  run.count = (text) => readLog().split(text).length - 1;
  return run;
}

/** Runs `body` with a started application and stops it when the body ends, however it ends. */
async function withApp(settings, body, env = {}) {
  const run = await launch(settings, env);
  try {
    await body(run);
  } finally {
    await run.stop();
  }
}

it('a dictation from the hotkey shows on the main page and the indicator', { skip }, () =>
  withApp({}, async (run) => {
    const main = run.page('/index.html');
    const indicator = run.page('/mic-indicator.html');
    await main.waitFor(hasText('Ready'), 'the main page');
    await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator page');
    await indicatorListening(indicator);

    for (const [name, page] of [['main', main], ['indicator', indicator]]) {
      const paints = await page.evaluate(
        `JSON.stringify(Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, Math.round(e.startTime)])))`,
      );
      console.log(`paint timings in the application, ${name} page (ms from navigation): ${paints}`);
    }
    // Record every label the pill shows: "Done" lasts only 300 ms.
    await indicator.evaluate(`(() => {
      window.__labels = [];
      const pill = document.querySelector('[data-testid="mic-pill"]');
      new MutationObserver(() => {
        const l = pill.getAttribute('aria-label');
        if (window.__labels[window.__labels.length - 1] !== l) window.__labels.push(l);
      }).observe(pill, { attributes: true, attributeFilter: ['aria-label'] });
    })()`);
    await waitFor(() => run.fullLog().includes('Registered hotkeys'), 'the hotkey registration', 30000, run.log);

    execFileSync('espeak-ng', ['-w', join(run.dir, 'voice.wav'), 'Hello from the pages.']);
    execFileSync('sox', ['-q', join(run.dir, 'voice.wav'), '-r', '48000', '-c', '2', '-b', '16', join(run.dir, 'speech.wav'), 'pad', '0.5', '0.5']);
    execFileSync('xdotool', ['key', 'F6']);
    await main.waitFor(hasText('Listening…'), 'the main page listening');
    await indicator.waitFor(`${pillLabel} === 'Listening: speak now'`, 'the indicator listening');
    execFileSync('paplay', ['-d', 'virt', join(run.dir, 'speech.wav')]);
    execFileSync('xdotool', ['key', 'F6']);
    await main.waitFor(hasText('Hello from the pages.'), 'the transcript card');
    await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator back at rest');
    const labels = await indicator.evaluate('window.__labels');
    assert.deepEqual(
      labels.filter((l) => l !== 'Thinking: one moment'),
      ['Listening: speak now', 'Done: inserted', 'Ready: press hotkey'],
    );
    assert.equal(run.uploads, 1);
    await main.waitFor(hasText('Ready'), 'the main page back at rest');
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await main.animationsDone();
      await indicator.animationsDone();
      await main.screenshot(join(shots, 'app-main-after-dictation.png'));
      await indicator.screenshot(join(shots, 'app-indicator.png'));
    }
  }),
);

it('onboarding and the settings panel write settings.json; the hotkeys follow', { skip }, () =>
  withApp({ first_run: true }, async (run) => {
    const main = run.page('/index.html');
    await main.waitFor(hasText('Welcome to Zemti'), 'onboarding');
    await main.click('Get started');
    await main.click("That's my hotkey");
    await main.waitFor(hasText('Two quick checks'), 'the permissions step');
    // Typing is granted: the test display has XTEST. The sound server has only
    // the null sink's monitor: the core's list finds no microphone, the row
    // says so, and the user goes on all the same.
    await main.waitFor(`Boolean(document.querySelector('[aria-label="Typing granted"]'))`, 'typing granted');
    await main.waitFor(hasText('No microphone found — connect one, or choose one in Settings later'), 'the missing microphone');
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await main.animationsDone();
      await main.screenshot(join(shots, 'app-onboarding-no-microphone.png'));
    }
    await main.click('Continue anyway');
    await main.waitFor(hasText('AI Polish'), 'the main view');
    await waitFor(() => run.stored().first_run === false, 'first_run false in settings.json', 10000, run.log);

    // Each stored change makes the core register the hotkeys again; every
    // registration must succeed (a refused grab is logged as such).
    const registered = () => run.count('Registered hotkeys');
    const refused = () => run.count('Re-registering hotkey failed');
    await waitFor(() => registered() >= 1, 'the hotkey registration at start-up', 30000, run.log);
    const before = registered();
    await main.click('Open settings');
    await main.click('hold');
    await waitFor(() => run.stored().hotkey_mode === 'hold', 'hotkey_mode hold in settings.json', 10000, run.log);
    await main.click('light');
    await waitFor(() => run.stored().theme === 'light', 'theme light in settings.json', 10000, run.log);
    await main.waitFor(`document.documentElement.classList.contains('light')`, 'the light theme');
    await waitFor(
      () => registered() >= before + 2 || refused() > 0,
      'the hotkeys registered again after each change',
      10000,
      run.log,
    );
    assert.equal(refused(), 0, `a re-registration was refused:\n${run.log()}`);
    assert.ok(registered() >= before + 2, run.log());
    if (shots) {
      await main.animationsDone();
      await main.screenshot(join(shots, 'app-settings-light.png'));
    }
  }),
);

// Counts the animation-frame callbacks a page runs, from its first script on:
// the page is loaded again with the counter in place.
async function countFrames(page, ready) {
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `(() => {
      const raf = window.requestAnimationFrame.bind(window);
      window.__frames = 0;
      window.requestAnimationFrame = (cb) => raf((t) => { window.__frames += 1; cb(t); });
    })()`,
  });
  await page.send('Page.reload');
  await page.waitFor(`typeof window.__frames === 'number' && (${ready})`, 'the page loaded again');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for a second in which no page draws a frame, while `holds()` stays
// true (checked at the second's end), at most `bound` ms. Answers whether
// one came, after how long, and how many frames were drawn until then.
async function quietSecond(frames, holds, bound = 15000) {
  const start = Date.now();
  const first = await frames();
  let last = first;
  let since = Date.now();
  while (Date.now() - start < bound) {
    await sleep(100);
    const now = await frames();
    if (now.some((n, i) => n !== last[i])) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= 1000) {
      if (!(await holds())) break;
      return { found: true, afterMs: since - start, frames: now.reduce((a, n, i) => a + n - first[i], 0) };
    }
  }
  return { found: false, afterMs: Date.now() - start, frames: last.reduce((a, n, i) => a + n - first[i], 0) };
}

it('after a dictation both pages stop drawing', { skip }, () =>
  withApp({}, async (run) => {
    const main = run.page('/index.html');
    const indicator = run.page('/mic-indicator.html');
    await countFrames(main, hasText('Ready'));
    await countFrames(indicator, `${pillLabel} === 'Ready: press hotkey'`);
    await indicatorListening(indicator);
    await waitFor(() => run.fullLog().includes('Registered hotkeys'), 'the hotkey registration', 30000, run.log);

    const frames = async () => [await main.evaluate('window.__frames'), await indicator.evaluate('window.__frames')];
    // A silent dictation: the recording runs for a moment, then nothing was heard.
    execFileSync('xdotool', ['key', 'F6']);
    await indicator.waitFor(`${pillLabel} === 'Listening: speak now'`, 'the indicator listening');
    await main.waitFor(hasText('Listening…'), 'the main page listening');
    // The recording's entrances have played out before it ends.
    await main.animationsDone();
    await indicator.animationsDone();
    execFileSync('xdotool', ['key', 'F6']);
    await main.waitFor(hasText("Didn't catch that"), 'the too-short toast');
    await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator back at rest');
    // Once the exit animations have ended both pages hold still while the
    // toast is shown: a quiet second comes while it is still there. A loaded
    // machine draws the animations more slowly; it does not make them longer.
    const quiet = await quietSecond(frames, () => main.evaluate(hasText("Didn't catch that")));
    console.log(`the pages were quiet ${quiet.afterMs} ms after the dictation (frames until then: ${quiet.frames})`);
    assert.ok(quiet.found, `the pages kept drawing while the toast was shown (${quiet.frames} frames)`);
    // Once the toast has gone as well, nothing runs.
    await main.waitFor(`!${hasText("Didn't catch that")}`, 'the toast gone', 10000);
    const gone = await quietSecond(frames, () => true, 10000);
    assert.ok(gone.found, `the pages kept drawing after the toast left (${gone.frames} frames in 10 s)`);
    const [mainLate, indicatorLate] = await frames();
    await sleep(2000);
    const [mainLater, indicatorLater] = await frames();
    assert.equal(indicatorLater - indicatorLate, 0, 'the indicator page draws again');
    assert.equal(mainLater - mainLate, 0, 'the main page draws again');
  }),
);

it('with the default settings and no key or model, a dictation shows why nothing was typed', { skip }, () =>
  withApp(
    {},
    async (run) => {
      const main = run.page('/index.html');
      const indicator = run.page('/mic-indicator.html');
      await main.waitFor(hasText('Ready'), 'the main page');
      await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator page');
      await indicatorListening(indicator);
      await waitFor(() => run.fullLog().includes('Registered hotkeys'), 'the hotkey registration', 30000, run.log);
      execFileSync('espeak-ng', ['-w', join(run.dir, 'voice.wav'), 'Nothing will be typed.']);
      execFileSync('sox', ['-q', join(run.dir, 'voice.wav'), '-r', '48000', '-c', '2', '-b', '16', join(run.dir, 'speech.wav'), 'pad', '0.5', '0.5']);
      execFileSync('xdotool', ['key', 'F6']);
      await indicator.waitFor(`${pillLabel} === 'Listening: speak now'`, 'the indicator listening');
      execFileSync('paplay', ['-d', 'virt', join(run.dir, 'speech.wav')]);
      execFileSync('xdotool', ['key', 'F6']);
      await waitFor(() => run.fullLog().includes('Transcription failed'), 'the failed transcription', 30000, run.log);
      await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator back at rest');
      // Both events came: the fallback to local, then the failure. The failure stays on screen.
      assert.ok(run.fullLog().includes('Falling back to local mode'), run.log());
      await main.waitFor(hasText('Local whisper model is not available'), 'the error toast', 5000);
      // Whatever toast came with it has come and gone by then.
      await main.animationsDone();
      assert.equal(await main.evaluate(hasText('Local whisper model is not available')), true, 'the error toast was replaced');
      assert.equal(await main.evaluate(hasText('Switched to local mode')), false, 'the fallback toast shows');
      assert.equal(run.uploads, 0);
    },
    { GROQ_API_KEY: '' },
  ),
);
