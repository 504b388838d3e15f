import assert from 'node:assert/strict';
import { test } from 'node:test';

// The page of this computer, with its storage, its calls and the Settings line of newer screens
// stood in for: the line is drawn into `box`.
const stored = new Map();
globalThis.window = {
  localStorage: {
    getItem: (k) => (stored.has(k) ? stored.get(k) : null),
    setItem: (k, v) => { stored.set(k, String(v)); },
    removeItem: (k) => { stored.delete(k); },
  },
  location: { reload() {} },
};
const box = { hidden: true, textContent: '', parts: [], append(...els) { this.parts.push(...els); } };
globalThis.document = {
  querySelector: (sel) => (sel === '#set-screens' ? box : null),
  querySelectorAll: () => [],
  createElement: () => ({ addEventListener() {} }),
};

// The pack this computer serves and the one of another computer of the account, answered by the
// path asked: through the via route to "desk" or on this computer.
const packs = { own: 3, desk: 9 };
globalThis.fetch = async (url) => {
  const seq = url === '/api/via/desk/api/ui-pack' ? packs.desk : url === '/api/ui-pack' ? packs.own : null;
  if (seq === null) return new Response('{"error":"no such path"}', { status: 404, headers: { 'content-type': 'application/json' } });
  return new Response(JSON.stringify({ app: '1.0.0', enabled: true, notes: '', seq }), { headers: { 'content-type': 'application/json' } });
};

const { checkScreens } = await import('../../web/src/updates.js');
const open = (via) => { if (via) stored.set('cvn.via', via); else stored.delete('cvn.via'); };

// The page began with another computer opened through this one, then went back and forth: another
// computer's pack never says this page's screens are newer; this computer's new pack does, whichever
// computer is open at the time.
test('the newer screens line is about the pack of the computer that serves the page', async () => {
  const rounds = [
    // [computer opened, this computer's pack, the other's pack, the line shown after the check]
    ['desk', 3, 9, false],
    ['', 3, 9, false],
    ['desk', 3, 12, false],
    ['', 3, 12, false],
    ['desk', 4, 12, true],
  ];
  for (const [via, own, desk, shown] of rounds) {
    open(via);
    Object.assign(packs, { own, desk });
    await checkScreens();
    assert.equal(!box.hidden, shown, `opened ${via || 'this computer'}, packs ${own} here and ${desk} there`);
  }
  assert.equal(box.textContent, 'Newer screens are ready · ');
  assert.equal(box.parts[0].textContent, 'Reload');
});
