// The milliseconds a page wrote into its performance mark `name` (detail.ms): the last one already
// set, else the next one set.
export const marked = (page, name) => page.evaluate((n) => new Promise((resolve) => {
  const seen = performance.getEntriesByName(n);
  if (seen.length) { resolve(seen.at(-1).detail.ms); return; }
  new PerformanceObserver((list, obs) => { const e = list.getEntriesByName(n)[0]; if (e) { obs.disconnect(); resolve(e.detail.ms); } }).observe({ type: 'mark' });
}), name);
