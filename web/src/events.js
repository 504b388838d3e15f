// Requests between screens that must not import each other: a screen asks ("open-settings") and
// whoever draws that part of the page listens. A lower module emits, a higher one listens, so the
// import order stays downward.
const handlers = new Map(); // name -> [fn]

// Calls fn(detail) on every emit of `name`; returns the way to stop.
export function on(name, fn) {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(fn);
  return () => { const list = handlers.get(name); const i = list.indexOf(fn); if (i >= 0) list.splice(i, 1); };
}

// Tells every listener of `name`; answers whether anyone listened.
export function emit(name, detail) {
  const list = handlers.get(name);
  if (!list || !list.length) return false;
  for (const fn of list.slice()) fn(detail);
  return true;
}
