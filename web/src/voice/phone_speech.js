// The phone's own speech: the shell plugin "cvn-speech", reached through the phone app's command
// bridge (`window.__cvnInvoke(name, args)`, a promise). Asked only on a phone: no desktop build
// carries the plugin's commands.
import { ls, lsSet } from '../state.js';
import { onPhone } from '../dom.js';
import { viaNode } from '../transport.js';
import { pluginError } from './rules.js';

// `on`: the person's switch (on unless "cvn.phoneSpeech" is "0"); `has`: the plugin's abilities,
// asked once ({ stt, tts }), null until asked.
export const PH = { on: ls('cvn.phoneSpeech', '1') !== '0', has: null };

// On a phone, and working on the phone's own node (not through another computer).
export const phoneHere = () => onPhone() && !viaNode();

export function phoneOS() {
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  if (/android/i.test(ua)) return 'android';
  if (/iphone|ipad|ipod/i.test(ua)) return 'ios';
  return '';
}

// One command of the plugin; a failure is an Error with the plugin's own text.
export async function phoneSpeech(command, args = {}) {
  const invoke = typeof window !== 'undefined' ? window.__cvnInvoke : null;
  if (typeof invoke !== 'function') throw new Error('The phone\'s speech is not available.');
  try {
    return await invoke(`plugin:cvn-speech|${command}`, args);
  } catch (e) {
    throw new Error(pluginError(e));
  }
}

let asking = null;

// What the phone can do itself ({ stt, tts }), asked once; nothing off a phone or when the call fails.
export function phoneAbilities() {
  if (!onPhone()) return Promise.resolve({ stt: false, tts: false });
  if (PH.has) return Promise.resolve(PH.has);
  if (!asking) {
    asking = phoneSpeech('available').then((r) => ({ stt: !!(r && r.stt), tts: !!(r && r.tts) }), () => ({ stt: false, tts: false }))
      .then((has) => { PH.has = has; asking = null; return has; });
  }
  return asking;
}

// Whether the phone's own speech is used for `kind` ("stt" or "tts"): on a phone, switched on, and
// the plugin says it can.
export async function phoneHas(kind) {
  if (!onPhone() || !PH.on) return false;
  return !!(await phoneAbilities())[kind];
}

// The switch: stored, and the abilities asked again next time.
export function setPhoneSpeech(on) {
  PH.on = !!on;
  PH.has = null;
  lsSet('cvn.phoneSpeech', on ? '1' : '0');
}
