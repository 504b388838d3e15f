// Which links the page hands to the system browser, and how it opens a file of the node. Touches no
// page element.

const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
const LOOPBACK = ['127.0.0.1', 'localhost'];

// Whether a link leaves the app: an http, https, mailto or tel address that is not the page's own
// origin nor this node on 127.0.0.1 or localhost at the page's port. Other local ports are outside.
export function outsideLink(href, pageUrl) {
  let u;
  let page;
  try {
    page = new URL(pageUrl);
    u = new URL(href, page);
  } catch { return false; }
  if (!SCHEMES.includes(u.protocol)) return false;
  if (u.protocol === 'mailto:' || u.protocol === 'tel:') return true;
  if (u.origin === page.origin) return false;
  const port = (x) => x.port || (x.protocol === 'https:' ? '443' : '80');
  return !(LOOPBACK.includes(u.hostname) && LOOPBACK.includes(page.hostname) && port(u) === port(page));
}

// The address a link element names, as written: an HTML link's href, an SVG link's href or, failing
// that, its xlink:href (an SVG link's `href` property is not a text). Null when it names none.
const XLINK = 'http://www.w3.org/1999/xlink';
export function linkHref(a) {
  return a.getAttribute('href') ?? a.getAttributeNS(XLINK, 'href');
}

// Where a picture in a reply would be fetched from, when not from here: null for one the page may
// show in place (its own origin, data: or blob:), else {href, host} of an http or https address,
// with an empty host for any other (the picture is left out). The page's policy loads no picture
// from elsewhere: such a picture is offered as a link instead, so that nothing leaves the page
// before the person asks for it.
export function remotePicture(src, pageUrl) {
  let u;
  let page;
  try {
    page = new URL(pageUrl);
    u = new URL(String(src ?? '').trim(), page);
  } catch { return { href: '', host: '' }; }
  if (u.protocol === 'data:' || u.protocol === 'blob:' || u.origin === page.origin) return null;
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return { href: '', host: '' };
  return { href: u.href, host: u.host };
}

// The type a node file's object address is given when the page opens it. Markup (a web page, an SVG
// picture, any XML) and a file of no type become a download: an object address belongs to this
// page's origin, so such a file would run as a page of the node itself, able to read what the page
// keeps and to draw its forms (the node serves markup sandboxed and as a download for that reason).
// Any other type is kept as it is.
const MARKUP = ['text/html', 'application/xhtml+xml', 'image/svg+xml', 'text/xml', 'application/xml'];
export const SAVED_TYPE = 'application/octet-stream';
export function blobTypeForOpening(type) {
  const bare = String(type ?? '').split(';')[0].trim().toLowerCase();
  return !bare || MARKUP.includes(bare) || bare.endsWith('+xml') ? SAVED_TYPE : type;
}

// Whether a click on a window's backdrop closes it: not for the windows that must be answered, not
// on a notice, not inside the window's box, and not when the click only brought the app to the front.
export function backdropCloses({ id = '', inBox = false, onNotice = false, appActive = true, focusedMsAgo = Infinity } = {}) {
  if (id === 'dlg-signin' || id === 'dlg-computers') return false;
  if (inBox || onNotice) return false;
  return appActive && focusedMsAgo >= 500;
}
