// Which links the page hands to the system browser. Touches no page element.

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

// Whether a click on a window's backdrop closes it: not for the windows that must be answered, not
// on a notice, not inside the window's box, and not when the click only brought the app to the front.
export function backdropCloses({ id = '', inBox = false, onNotice = false, appActive = true, focusedMsAgo = Infinity } = {}) {
  if (id === 'dlg-signin' || id === 'dlg-computers') return false;
  if (inBox || onNotice) return false;
  return appActive && focusedMsAgo >= 500;
}
