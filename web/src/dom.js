// The two selectors every screen uses, and whether the page runs on a phone.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// True in the desktop shell's web view on a phone (the shell's bridge is there and the browser says so).
export const onPhone = () => typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.cvn && /android|iphone|ipad|ipod/i.test(navigator.userAgent);
