// What every browser test asks of the page: no errors while it runs, and no serious accessibility
// fault in what it shows.
import AxeBuilder from '@axe-core/playwright';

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
export async function seriousViolations(page, selector = null, leaveOut = []) {
  const builder = new AxeBuilder({ page }).options({ rules: { 'label-content-name-mismatch': { enabled: true } } });
  if (selector) builder.include(selector);
  for (const s of leaveOut) builder.exclude(s);
  const { violations } = await builder.analyze();
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
