import assert from 'node:assert/strict';
import { test } from 'node:test';

import { wavBytes, wavFrom, micReason } from '../../web/src/voice/wav.js';

test('a recording becomes a 16 kHz mono 16-bit WAV with its header', () => {
  const { bytes, seconds } = wavBytes([new Float32Array(48000)], 48000, 16000);
  const v = new DataView(bytes.buffer);
  const text = (off) => String.fromCharCode(...bytes.subarray(off, off + 4));
  assert.equal(bytes.length, 44 + 2 * 16000);
  assert.equal(text(0), 'RIFF');
  assert.equal(v.getUint32(4, true), 36 + 32000);
  assert.equal(text(8), 'WAVE');
  assert.equal(text(12), 'fmt ');
  assert.deepEqual([v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)],
    [16, 1, 1, 16000, 32000, 2, 16]);
  assert.equal(text(36), 'data');
  assert.equal(v.getUint32(40, true), 32000);
  assert.equal(seconds, 1);
});

test('each sample is the mean of the input that falls in it, limited to 16 bits, with the peak', () => {
  // Two blocks joined; 3:1 down: (0.3, 0.6, 0.9) -> 0.6, then (-1, -1, -1) -> -1, the last pair dropped.
  const { bytes, peak } = wavBytes([new Float32Array([0.3, 0.6, 0.9, -1]), new Float32Array([-1, -1, 0.5, 0.5])], 48000, 16000);
  const v = new DataView(bytes.buffer);
  assert.equal((bytes.length - 44) / 2, 2);
  assert.equal(v.getInt16(44, true), Math.round(0.6 * 32767));
  assert.equal(v.getInt16(46, true), -32767);
  assert.ok(Math.abs(peak - 1) < 1e-6);
  // Beyond full scale is limited, not wrapped.
  const loud = new DataView(wavBytes([new Float32Array([2, -2])], 16000, 16000).bytes.buffer);
  assert.deepEqual([loud.getInt16(44, true), loud.getInt16(46, true)], [32767, -32768]);
  // Nothing recorded is an empty WAV.
  assert.equal(wavBytes([], 44100).bytes.length, 44);
});

test('the blob carries its type, peak and length', async () => {
  const blob = wavFrom([new Float32Array(8000).fill(0.001)], 16000);
  assert.equal(blob.type, 'audio/wav');
  assert.equal(blob.seconds, 0.5);
  assert.ok(blob.peak < 0.002);
  assert.equal((await blob.arrayBuffer()).byteLength, 44 + 16000);
});

test('why the microphone could not be opened', () => {
  const cases = [
    ['NotAllowedError', /was refused/], ['SecurityError', /was refused/], ['NotFoundError', /No microphone was found/],
    ['OverconstrainedError', /No microphone was found/], ['NotReadableError', /in use by another program/], ['AbortError', /in use by another program/],
  ];
  for (const [name, want] of cases) assert.match(micReason({ name, message: 'x' }), want, name);
  assert.equal(micReason({ name: 'Weird', message: 'device gone' }), 'Device gone.');
  assert.equal(micReason({}), 'The microphone could not be opened.');
});
