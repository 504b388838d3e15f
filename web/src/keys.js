// The key made from the account password, as every computer of the account makes it: PBKDF2 with
// HMAC-SHA-256 over the password's UTF-8 bytes, 600,000 rounds, the salt "cvn:<account id>:<purpose>",
// 32 bytes. A hosted copy makes the wrap key with it and opens each computer's sealed access key
// (base64 of a 12-byte nonce, then the AES-256-GCM ciphertext and its tag).
//
// The page keeps the wrap key only as a WebCrypto key that cannot be read back out (extractable
// false), stored in IndexedDB: never as text in local storage, where any script of the page, and
// anyone who copies the browser's profile, could read it. Signing out deletes it.
import { fromB64 } from './text.js';

export const KEY_ROUNDS = 600000;
export const WRAP_PURPOSE = 'wrap';
const SALT_PREFIX = 'cvn';

const subtle = () => globalThis.crypto.subtle;

export function saltFor(accountId, purpose) {
  return `${SALT_PREFIX}:${accountId}:${purpose}`;
}

// The key's 32 bytes (for checks against the node's recipe; the page itself keeps only deriveKey's).
export async function keyBits(password, accountId, purpose = WRAP_PURPOSE) {
  const enc = new TextEncoder();
  const base = await subtle().importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle().deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: enc.encode(saltFor(accountId, purpose)), iterations: KEY_ROUNDS }, base, 256);
  return new Uint8Array(bits);
}

// The key as a non-extractable AES-GCM key.
export async function deriveKey(password, accountId, purpose = WRAP_PURPOSE) {
  const bits = await keyBits(password, accountId, purpose);
  try {
    return await subtle().importKey('raw', bits, { name: 'AES-GCM' }, false, ['decrypt']);
  } finally {
    bits.fill(0);
  }
}

// The text sealed under the key; a wrong key or a changed byte fails.
export async function openSealed(key, sealed) {
  const bytes = fromB64(String(sealed || '').trim());
  if (bytes.length < 28) throw new Error('That sealed value is too short.');
  const plain = await subtle().decrypt({ name: 'AES-GCM', iv: bytes.subarray(0, 12) }, key, bytes.subarray(12));
  return new TextDecoder('utf-8', { fatal: true }).decode(plain);
}

// ---- where the wrap key is kept ---------------------------------------------------------------

const DB = 'cvn';
const STORE = 'keys';
const WRAP = 'wrapkey';

function openDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function withStore(modeName, fn) {
  const db = await openDb();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, modeName);
      const req = fn(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(req ? req.result : undefined);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export function storeWrapKey(key) { return withStore('readwrite', (s) => s.put(key, WRAP)); }

// The stored wrap key, or null (none stored, or storage that cannot be opened).
export async function loadWrapKey() {
  try { return (await withStore('readonly', (s) => s.get(WRAP))) || null; } catch { return null; }
}

export async function forgetWrapKey() {
  try { await withStore('readwrite', (s) => s.delete(WRAP)); } catch { /* nothing was stored */ }
}
