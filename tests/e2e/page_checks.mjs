// What every browser test asks of the page: no errors while it runs, and no serious accessibility
// fault in what it shows.
import { createRequire } from 'node:module';

import AxeBuilder from '@axe-core/playwright';

// The axe the builder itself puts in the page.
const axe = createRequire(createRequire(import.meta.url).resolve('@axe-core/playwright'))('axe-core');

// The page's errors as they come: every page error, and every console error not allowed (a failed
// load of any route among them). Each console error reads "<text> <address>", and an allowed one is
// matched as it reads, so that a test allows the one answer it tests ("status of 400 .* /api/x$")
// and still sees every other route's failures. The sanitiser parses a reply's markup under the
// page's policy, which reports (and blocks) the handlers it is about to remove: the policy at work,
// not a fault.
export function collectPageErrors(page, allow = []) {
  const errors = [];
  page.on('console', (m) => {
    const where = m.location().url || '';
    const policyAtWork = where.endsWith('/vendor/purify.js') && m.text().includes('Content Security Policy');
    const error = `${m.text()} ${where}`;
    if (m.type() === 'error' && !policyAtWork && !allow.some((re) => re.test(error))) errors.push(error);
  });
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

// axe's serious and critical findings on the page, or inside `selector` (less `leaveOut`), each as
// "rule: elements". The check that a control's name holds its visible words (WCAG 2.5.3, still
// marked experimental in axe) runs too.
//
// The page has no frames, so axe runs in it directly, put in once per document: the builder's way
// (the script parsed again at each call, the findings put together in a fresh blank page) costs the
// browser twice as much. A page with frames gets the builder's way, which looks into each of them.
export async function seriousViolations(page, selector = null, leaveOut = []) {
  // Only the violations are read: axe then makes the selectors of the passing and inapplicable
  // elements for one of each rule instead of all of them, most of a run's cost on a long page.
  const options = { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } };
  // The context as the builder makes it: no include is the whole document.
  const context = { include: selector ? [selector] : [], exclude: [...leaveOut] };
  let violations;
  if (page.frames().length > 1) {
    const builder = new AxeBuilder({ page }).options(options);
    if (selector) builder.include(selector);
    for (const s of leaveOut) builder.exclude(s);
    ({ violations } = await builder.analyze());
  } else {
    if (!(await page.evaluate(() => typeof window.axe?.run === 'function'))) await page.evaluate(axe.source);
    ({ violations } = await page.evaluate((a) => window.axe.run(a.context, a.options), { context, options }));
  }
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
