// Page figures, measured on the built pages in Debian's chromium with the fake core:
//  - gzip size of what each page loads (its document, entry script, shared chunk, style sheet);
//  - the indicator while idle: animation frames and script time over a quiet stretch;
//  - the indicator while recording with the level polled at 30 Hz: script time per frame.
// Prints one line per figure. Run: npm run bench (after npm run build).
import { readFile, readdir } from 'node:fs/promises';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { distDir, launchBrowser, openPage, startServer } from './harness.mjs';

async function pageBytes(html) {
  const doc = await readFile(join(distDir, html), 'utf8');
  const refs = [...doc.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  let raw = Buffer.byteLength(doc);
  let gz = gzipSync(doc, { level: 9 }).length;
  for (const ref of refs) {
    const body = await readFile(join(distDir, ref));
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
  }
  return { raw, gz, files: refs.length + 1 };
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// Counts animation-frame callbacks the page asks for.
function countFrames() {
  window.__frames = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      window.__frames += 1;
      cb(t);
    });
}

async function measure(page, cdp, ms) {
  const before = await metrics(cdp);
  const f0 = await page.evaluate(() => window.__frames);
  await page.waitForTimeout(ms);
  const after = await metrics(cdp);
  const f1 = await page.evaluate(() => window.__frames);
  return {
    frames: f1 - f0,
    scriptMs: (after.ScriptDuration - before.ScriptDuration) * 1000,
    taskMs: (after.TaskDuration - before.TaskDuration) * 1000,
  };
}

const fmt = (n, d = 1) => n.toFixed(d);

const files = await readdir(join(distDir, 'assets'));
console.log(`assets: ${files.join(', ')}`);
for (const html of ['index.html', 'mic-indicator.html']) {
  const { raw, gz, files: n } = await pageBytes(html);
  console.log(`bundle ${html}: ${n} files, ${fmt(raw / 1024)} KiB raw, ${fmt(gz / 1024)} KiB gzip`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  // Navigation to first contentful paint, median of five cold loads per page.
  for (const [html, ready] of [
    ['index.html', 'Ready'],
    ['mic-indicator.html', 'Ready'],
  ]) {
    const runs = [];
    for (let i = 0; i < 5; i++) {
      const { page, context } = await openPage(browser, `${server.url}/${html}`);
      await page.getByText(ready).first().waitFor();
      const fcp = await page.evaluate(
        () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime ?? NaN,
      );
      runs.push(fcp);
      await context.close();
    }
    runs.sort((a, b) => a - b);
    console.log(`first contentful paint ${html}: median ${fmt(runs[2])} ms (runs ${runs.map((r) => fmt(r)).join(', ')})`);
  }

  const idleMs = 5000;
  {
    const { page, context } = await openPage(browser, `${server.url}/mic-indicator.html`, {}, { width: 260, height: 108 }, countFrames);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.getByRole('button', { name: 'Ready: press hotkey' }).waitFor();
    await page.waitForTimeout(1500);
    const idle = await measure(page, cdp, idleMs);
    console.log(
      `indicator idle over ${idleMs} ms: ${idle.frames} animation frames, script ${fmt(idle.scriptMs, 2)} ms, tasks ${fmt(idle.taskMs, 2)} ms (${fmt((100 * idle.taskMs) / idleMs, 2)} % of one core)`,
    );

    await page.evaluate(() => window.__zemtiFake.setLevelWave(true));
    await page.evaluate(() => window.__zemtiFake.emit('state-changed', { state: 'recording', mode: 'local' }));
    await page.waitForTimeout(1000);
    const recMs = 5000;
    const rec = await measure(page, cdp, recMs);
    const polls = await page.evaluate(() => window.__zemtiFake.calls.filter((c) => c.command === 'get_audio_level').length);
    console.log(
      `indicator recording over ${recMs} ms: ${rec.frames} animation frames, ${polls} level polls so far, script ${fmt(rec.scriptMs)} ms = ${fmt(rec.scriptMs / Math.max(1, rec.frames), 3)} ms per frame, ${fmt(rec.scriptMs / (recMs / (1000 / 30)), 3)} ms per 30 Hz poll period`,
    );
    await context.close();
  }
  {
    const { page, context } = await openPage(browser, `${server.url}/index.html`, {}, undefined, countFrames);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.getByText('Ready').waitFor();
    await page.evaluate(() => window.__zemtiFake.setLevelWave(true));
    await page.evaluate(() => window.__zemtiFake.emit('state-changed', { state: 'recording', mode: 'local' }));
    await page.waitForTimeout(1000);
    const recMs = 5000;
    const rec = await measure(page, cdp, recMs);
    console.log(
      `main page recording over ${recMs} ms: ${rec.frames} animation frames, script ${fmt(rec.scriptMs)} ms = ${fmt(rec.scriptMs / Math.max(1, rec.frames), 3)} ms per frame`,
    );
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
