import assert from 'node:assert/strict';
import { test } from 'node:test';

import { outsideLink, backdropCloses } from '../../web/src/link_rules.js';

test('links leave the app unless they are this node\'s own origin', () => {
  const page = 'http://127.0.0.1:7788/#/';
  const cases = [
    ['https://example.org/x', true],
    ['http://example.org', true],
    ['mailto:ann@example.org', true],
    ['tel:+441234', true],
    ['http://127.0.0.1:7788/api/files/x', false],
    ['http://localhost:7788/', false],
    ['/legal/terms.html', false],
    ['#/settings', false],
    ['http://127.0.0.1:7789/', true],
    ['http://localhost:3000/', true],
    ['http://127.0.0.2:7788/', true],
    ['javascript:alert(1)', false],
    ['data:text/html,hi', false],
    ['blob:http://127.0.0.1:7788/abc', false],
    ['not a url at all', false],
  ];
  for (const [href, out] of cases) assert.equal(outsideLink(href, page), out, href);
  // A browser pointed at this computer's address: its own origin stays inside.
  assert.equal(outsideLink('http://192.168.1.5:7788/x', 'http://192.168.1.5:7788/'), false);
  assert.equal(outsideLink('http://127.0.0.1:7788/x', 'http://192.168.1.5:7788/'), true);
});

test('a click beside a window closes it, except where it must be answered or only brought the app forward', () => {
  const cases = [
    [{ id: 'dlg-about' }, true],
    [{ id: 'dlg-signin' }, false],
    [{ id: 'dlg-computers' }, false],
    [{ id: 'dlg-about', inBox: true }, false],
    [{ id: 'dlg-about', onNotice: true }, false],
    [{ id: 'dlg-about', appActive: false }, false],
    [{ id: 'dlg-about', focusedMsAgo: 499 }, false],
    [{ id: 'dlg-about', focusedMsAgo: 500 }, true],
  ];
  for (const [c, closes] of cases) assert.equal(backdropCloses(c), closes, JSON.stringify(c));
});
