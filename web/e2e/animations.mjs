// Waits, inside a page, until its animations have played out: every finite
// Web Animation (CSS transitions and animations, and what the animation
// library hands to the browser) has finished, and three frames in a row,
// each after the tasks queued before it, pass without a style or element
// change (the library's own frame-by-frame motion). Endless animations (a spinner, a pulsing ring) are not waited for.
// Rejects when the page is still moving after `boundMs`.
async function animationsDone(boundMs) {
  const running = () =>
    document.getAnimations().filter((a) => {
      if (a.playState !== 'running') return false;
      const end = a.effect ? a.effect.getComputedTiming().endTime : Infinity;
      return Number.isFinite(end);
    });
  let changes = 0;
  const observer = new MutationObserver((records) => {
    changes += records.length;
  });
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['style'],
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // One turn of the page's task queue: a render already queued (the page's
  // answer to an event just sent) runs first, and starts its animations.
  const task = () =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    });
  const deadline = performance.now() + boundMs;
  try {
    for (;;) {
      await Promise.all(running().map((a) => a.finished.catch(() => undefined)));
      changes = 0;
      for (let i = 0; i < 3; i += 1) {
        await task();
        await frame();
      }
      if (changes === 0 && running().length === 0) return true;
      if (performance.now() > deadline) {
        throw new Error(`the page was still animating after ${boundMs} ms (${running().length} running, ${changes} changes)`);
      }
    }
  } finally {
    observer.disconnect();
  }
}

/** An expression for a page's evaluate: a promise that settles once the page's animations have finished. */
export const animationsDoneScript = (boundMs = 15000) => `(${animationsDone.toString()})(${boundMs})`;
