// The page's address: set by the page as it opens things, without opening them twice.

let ownHash = null;

export function setHash(hash) {
  if (window.location.hash === hash || (hash === '#/' && !window.location.hash)) return;
  ownHash = hash;
  window.location.hash = hash;
}

// True when the address changed because the page set it: that change opens nothing anew.
export function ownHashArrived() {
  const own = ownHash !== null && window.location.hash === ownHash;
  ownHash = null;
  return own;
}
