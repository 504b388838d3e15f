// What every browser test asks of the page: no errors while it runs, and no serious accessibility
// fault in what it shows.
import AxeBuilder from '@axe-core/playwright';

// The page's errors as they come: every page error, and every console error not allowed. The
// sanitiser parses a reply's markup under the page's policy, which reports (and blocks) the
// handlers it is about to remove: the policy at work, not a fault.
// The routes the page calls that other work on the node adds (speech, updates, interface packs, the
// VR office, media): a failed load of one of them is the page asking for something this build does
// not have yet, not a fault of the page.
export const NOT_YET = ['/api/speech/', '/api/update/check', '/api/ui-pack', '/api/office', '/api/media/'];

export function collectPageErrors(page, allow = [], missing = NOT_YET) {
  const errors = [];
  page.on('console', (m) => {
    const policyAtWork = m.location().url.endsWith('/vendor/purify.js') && m.text().includes('Content Security Policy');
    const where = m.location().url || '';
    const notYet = m.text().startsWith('Failed to load resource') && missing.some((p) => where.includes(p));
    if (m.type() === 'error' && !policyAtWork && !notYet && !allow.some((re) => re.test(m.text()))) errors.push(`${m.text()} ${where}`);
  });
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

// axe's serious and critical findings on the page, or inside `selector` (less `leaveOut`), each as
// "rule: elements".
export async function seriousViolations(page, selector = null, leaveOut = []) {
  const builder = new AxeBuilder({ page });
  if (selector) builder.include(selector);
  for (const s of leaveOut) builder.exclude(s);
  const { violations } = await builder.analyze();
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
