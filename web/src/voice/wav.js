// The page's WAV recorder: what the microphone hears, as a 16 kHz mono 16-bit WAV made in the page
// (no encoder), with its loudest sample and its length; and the microphone's refusals in words.
import { sentence } from '../text.js';

const HEADER = 44;
const LITTLE = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// The WAV bytes of recorded blocks (Float32Array pieces at `inRate`), each output sample the mean of
// the input samples that fall in it; `peak` is the largest absolute mean (0 to 1).
export function wavBytes(parts, inRate, outRate = 16000) {
  const length = parts.reduce((n, p) => n + p.length, 0);
  const input = new Float32Array(length);
  let at = 0;
  for (const p of parts) { input.set(p, at); at += p.length; }
  const ratio = inRate / outRate;
  const n = Math.max(0, Math.floor(length / ratio));
  const buf = new ArrayBuffer(HEADER + 2 * n);
  const v = new DataView(buf);
  const text = (off, s) => { for (let i = 0; i < s.length; i++) v.setUint8(off + i, s.charCodeAt(i)); };
  text(0, 'RIFF');
  v.setUint32(4, 36 + 2 * n, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, outRate, true);
  v.setUint32(28, outRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, 2 * n, true);
  // The samples go straight into a 16-bit view where the machine is little-endian (as good as all
  // are), else one by one through the DataView.
  const out = LITTLE ? new Int16Array(buf, HEADER, n) : null;
  let peak = 0;
  for (let i = 0; i < n; i++) {
    const a = Math.floor(i * ratio);
    const b = Math.min(length, Math.max(a + 1, Math.floor((i + 1) * ratio)));
    let sum = 0;
    for (let j = a; j < b; j++) sum += input[j];
    const mean = b > a ? sum / (b - a) : 0;
    const size = mean < 0 ? -mean : mean;
    if (size > peak) peak = size;
    // Rounded half up, as Math.round does, but without its cost in this loop.
    let s = Math.floor(mean * 32767 + 0.5);
    if (s > 32767) s = 32767; else if (s < -32768) s = -32768;
    if (out) out[i] = s; else v.setInt16(HEADER + 2 * i, s, true);
  }
  return { bytes: new Uint8Array(buf), peak: Math.min(1, peak), seconds: n / outRate };
}

// The same as a blob of type "audio/wav" carrying `peak` and `seconds`.
export function wavFrom(parts, inRate, outRate = 16000) {
  const { bytes, peak, seconds } = wavBytes(parts, inRate, outRate);
  const blob = new Blob([bytes], { type: 'audio/wav' });
  blob.peak = peak;
  blob.seconds = seconds;
  return blob;
}

// Why the microphone could not be opened, in words.
export function micReason(error) {
  const name = error && error.name;
  if (name === 'NotAllowedError' || name === 'SecurityError') return 'The microphone was refused. If the computer asked, allow it. In a web browser, use the microphone symbol in the address bar to allow it for this page, then try again.';
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return 'No microphone was found. Plug one in or switch it on in the computer\'s sound settings, then try again.';
  if (name === 'NotReadableError' || name === 'AbortError') return 'The microphone is in use by another program or could not be started. Close the other program, then try again.';
  const message = error && error.message ? String(error.message).trim() : '';
  return message ? sentence(message) : 'The microphone could not be opened.';
}

// A recorder shaped like the browser's MediaRecorder (mimeType, state, ondataavailable, onstop)
// that writes WAV: one audio context and a script processor copying every block of channel 0.
export class WavRecorder {
  constructor(stream) {
    this.stream = stream;
    this.mimeType = 'audio/wav';
    this.state = 'inactive';
    this.ondataavailable = null;
    this.onstop = null;
    this.blocks = [];
  }

  start() {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    this.ctx = new Ctx();
    this.source = this.ctx.createMediaStreamSource(this.stream);
    this.node = this.ctx.createScriptProcessor(4096, 1, 1);
    this.node.onaudioprocess = (e) => {
      if (this.state === 'recording') this.blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    };
    this.source.connect(this.node);
    this.node.connect(this.ctx.destination);
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
    this.state = 'recording';
  }

  stop() {
    if (this.state !== 'recording') return;
    this.state = 'inactive';
    try { this.source.disconnect(); this.node.disconnect(); } catch { /* already apart */ }
    const rate = this.ctx.sampleRate;
    this.ctx.close().catch(() => {});
    const blob = wavFrom(this.blocks, rate, 16000);
    this.blocks = [];
    if (this.ondataavailable) this.ondataavailable({ data: blob });
    setTimeout(() => { if (this.onstop) this.onstop(); }, 0);
  }
}
