import assert from 'node:assert/strict';
import { test } from 'node:test';

import { outsideLink, backdropCloses, remotePicture, blobTypeForOpening, linkHref } from '../../web/src/link_rules.js';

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

test('a picture shows in place only from the page\'s own origin, data: or blob:; any other is held back', () => {
  const page = 'http://127.0.0.1:7788/#/c/1';
  const here = null;
  const none = { href: '', host: '' };
  const cases = [
    ['/api/sessions/1/files/chart.png', here],
    ['http://127.0.0.1:7788/api/x.png', here],
    ['/api/via/desk/api/files/a.png', here],
    ['data:image/png;base64,iVBORw0KGgo=', here],
    ['blob:http://127.0.0.1:7788/0b1c', here],
    ['http://evil.example/x?d=secret', { href: 'http://evil.example/x?d=secret', host: 'evil.example' }],
    ['HTTPS://Evil.Example:8443/p.png', { href: 'https://evil.example:8443/p.png', host: 'evil.example:8443' }],
    ['//evil.example/p.png', { href: 'http://evil.example/p.png', host: 'evil.example' }],
    ['http://127.0.0.1:7789/p.png', { href: 'http://127.0.0.1:7789/p.png', host: '127.0.0.1:7789' }],
    ['http://localhost:7788/p.png', { href: 'http://localhost:7788/p.png', host: 'localhost:7788' }],
    ['http://xn--80ak6aa92e.com/p.png', { href: 'http://xn--80ak6aa92e.com/p.png', host: 'xn--80ak6aa92e.com' }],
    ['ftp://evil.example/p.png', none],
    ['http://[bad', none],
  ];
  for (const [src, want] of cases) assert.deepEqual(remotePicture(src, page), want, src);
  // Under another computer's address, this node's own loopback address is elsewhere.
  assert.equal(remotePicture('http://127.0.0.1:7788/p.png', 'http://192.168.1.5:7788/').host, '127.0.0.1:7788');
});

test('a node file the page opens is saved, never shown, when it is markup', () => {
  const saved = 'application/octet-stream';
  const cases = [
    ['text/html', saved],
    ['text/html; charset=utf-8', saved],
    ['TEXT/HTML', saved],
    ['application/xhtml+xml', saved],
    ['image/svg+xml', saved],
    ['text/xml', saved],
    ['application/xml', saved],
    ['application/atom+xml; charset=utf-8', saved],
    ['', saved],
    [undefined, saved],
    ['image/png', 'image/png'],
    ['application/pdf', 'application/pdf'],
    ['text/plain; charset=utf-8', 'text/plain; charset=utf-8'],
    ['audio/mpeg', 'audio/mpeg'],
    ['application/json', 'application/json'],
    ['application/octet-stream', saved],
  ];
  for (const [type, want] of cases) assert.equal(blobTypeForOpening(type), want, String(type));
});

test('a link names its address as text, an SVG link by href or else xlink:href', () => {
  const XLINK = 'http://www.w3.org/1999/xlink';
  // A stand-in for an element: its plain attributes and those in the xlink namespace.
  const link = (plain, xlink = {}) => ({
    getAttribute: (n) => plain[n] ?? null,
    getAttributeNS: (ns, n) => (ns === XLINK ? xlink[n] ?? null : null),
  });
  const cases = [
    [link({ href: 'https://example.org/a' }), 'https://example.org/a'],
    [link({}, { href: 'https://example.org/b' }), 'https://example.org/b'],
    [link({ href: '/api/x' }, { href: 'https://example.org/c' }), '/api/x'],
    [link({ href: '' }), ''],
    [link({}), null],
  ];
  for (const [a, href] of cases) assert.equal(linkHref(a), href);
});
