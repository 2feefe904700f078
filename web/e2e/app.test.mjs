// The real executable with the built pages, driven over the web engine's
// remote debugging port on loopback: a whole dictation from the hotkey, seen
// on both pages. Needs the display and sound server that scripts/test starts.
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';

const exe = process.env.ZEMTI_EXE;
const skip =
  exe && existsSync(exe) && process.env.DISPLAY && process.env.XDG_RUNTIME_DIR
    ? false
    : 'needs the executable, the display and the sound server that scripts/test starts';

const dir = mkdtempSync(join(tmpdir(), 'zemti-web-app-'));
let app;
let speech;
let targets = [];
const sessions = [];
let uploads = 0;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${log()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const log = () => {
  try {
    return readFileSync(join(dir, 'zemti.log'), 'utf8').split('\n').slice(-40).join('\n');
  } catch {
    return '';
  }
};

before(async () => {
  if (skip) return;
  speech = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      uploads += 1;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ text: '  Um, hello from the pages.  ', language: 'en' }));
    });
  });
  await new Promise((r) => speech.listen(0, '127.0.0.1', r));
  const speechPort = speech.address().port;
  const debugPort = await freePort();

  const data = join(dir, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(
    join(data, 'settings.json'),
    JSON.stringify({
      settings: {
        hotkey: 'F6', hotkey_mode: 'toggle', mode: 'cloud', microphone: null, language: 'auto', first_run: false,
        theme: 'dark', local_to_cloud_fallback: false, cloud_to_local_fallback: true, cleanup_remove_fillers: true,
        cleanup_apply_dictionary: true, cleanup_expand_snippets: true, cleanup_fix_punctuation: true,
        cleanup_llm_polish: false, writing_context: 'default', local_model: 'ggml-small.en.bin',
      },
    }),
  );
  execFileSync('espeak-ng', ['-w', join(dir, 'voice.wav'), 'Hello from the pages.']);
  execFileSync('sox', ['-q', join(dir, 'voice.wav'), '-r', '48000', '-c', '2', '-b', '16', join(dir, 'speech.wav'), 'pad', '0.5', '0.5']);

  const out = openSync(join(dir, 'zemti.log'), 'w');
  app = spawn(exe, [], {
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
    },
  });
  await waitFor(async () => {
    const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    return list.some((t) => t.url.endsWith('/index.html')) && list.some((t) => t.url.endsWith('/mic-indicator.html'));
  }, 'both pages on the debugging port');
  targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
});

after(async () => {
  for (const c of sessions) c.close();
  if (app?.pid) {
    try {
      process.kill(-app.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  speech?.close();
  rmSync(dir, { recursive: true, force: true });
});

// A page's DevTools session: evaluate script, take a screenshot.
class PageSession {
  constructor(url) {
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
    sessions.push(this);
  }
  async send(method, params = {}) {
    await this.open;
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
    return r.result.value;
  }
  waitFor(expression, what, ms = 30000) {
    return waitFor(() => this.evaluate(expression), what, ms);
  }
  async screenshot(path) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
  }
  close() {
    this.ws.close();
  }
}

function session(suffix) {
  const t = targets.find((x) => x.type === 'page' && x.url.endsWith(suffix));
  assert.ok(t, `no page ${suffix} on the debugging port`);
  return new PageSession(t.webSocketDebuggerUrl);
}

const hasText = (text) => `document.body.innerText.includes(${JSON.stringify(text)})`;
const pillLabel = `(document.querySelector('[data-testid="mic-pill"]')?.getAttribute('aria-label') ?? '')`;

it('a dictation from the hotkey shows on the main page and the indicator', { skip }, async () => {
  const main = session('/index.html');
  const indicator = session('/mic-indicator.html');
  await main.waitFor(hasText('Ready'), 'the main page');
  await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator page');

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
  await waitFor(() => log().includes('Registered hotkeys'), 'the hotkey registration');

  execFileSync('xdotool', ['key', 'F6']);
  await main.waitFor(hasText('Listening…'), 'the main page listening');
  await indicator.waitFor(`${pillLabel} === 'Listening: speak now'`, 'the indicator listening');
  execFileSync('paplay', ['-d', 'virt', join(dir, 'speech.wav')]);
  execFileSync('xdotool', ['key', 'F6']);
  await main.waitFor(hasText('Hello from the pages.'), 'the transcript card');
  await indicator.waitFor(`${pillLabel} === 'Ready: press hotkey'`, 'the indicator back at rest');
  const labels = await indicator.evaluate('window.__labels');
  assert.deepEqual(
    labels.filter((l) => l !== 'Thinking: one moment'),
    ['Listening: speak now', 'Done: inserted', 'Ready: press hotkey'],
  );
  assert.equal(uploads, 1);
  await main.waitFor(hasText('Ready'), 'the main page back at rest');
  const shots = process.env.ZEMTI_WEB_SHOTS;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await new Promise((r) => setTimeout(r, 800));
    await main.screenshot(join(shots, 'app-main-after-dictation.png'));
    await indicator.screenshot(join(shots, 'app-indicator.png'));
  }
});
