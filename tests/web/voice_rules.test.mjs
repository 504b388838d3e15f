import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  hearingSizeFor, voiceMissing, takeVerdict, holdEnd, slidAway, watchStep, newWatch, rms, clockWords, pluginError,
} from '../../web/src/voice/rules.js';

test('the hearing model suits the computer', () => {
  const cases = [
    [{ gpu_gb: 8, ram_gb: 4 }, 'medium'], [{ gpu_gb: 6, ram_gb: 32 }, 'medium'], [{ gpu_gb: 5.9, ram_gb: 12 }, 'small'],
    [{ ram_gb: 11.9 }, 'base'], [{ gpu_gb: null, ram_gb: 6 }, 'base'], [{ ram_gb: 5.9 }, 'tiny'], [undefined, 'tiny'], [{}, 'tiny'],
  ];
  for (const [hw, want] of cases) assert.equal(hearingSizeFor(hw), want, JSON.stringify(hw));
});

test('what a finished take leads to', () => {
  const ok = { ms: 1500, bytes: 48044, peak: 0.3, spoke: true, voiceMode: false };
  const cases = [
    [{}, 'send'],
    [{ ms: 399 }, 'drop'], // too short: dropped without a word
    [{ ms: 400 }, 'send'],
    [{ bytes: 999 }, 'no-sound'],
    [{ peak: 0.0019 }, 'no-sound'],
    [{ peak: undefined }, 'no-sound'],
    [{ ms: 399, peak: 0 }, 'drop'],
    [{ voiceMode: true, spoke: false }, 'voice-mode-nothing'],
    [{ voiceMode: true, spoke: false, ms: 100, bytes: 44 }, 'voice-mode-nothing'],
    [{ voiceMode: true, spoke: true }, 'send'],
  ];
  for (const [change, want] of cases) assert.equal(takeVerdict({ ...ok, ...change }), want, JSON.stringify(change));
});

test('a phone press: a short one is a tap, a slide past 48 px outside the button cancels', () => {
  assert.equal(holdEnd(349), 'tap');
  assert.equal(holdEnd(350), 'use');
  const box = { left: 100, right: 140, top: 500, bottom: 540 };
  const cases = [
    [120, 520, false], [52, 520, false], [51, 520, true], [188, 520, false], [189, 520, true],
    [120, 452, false], [120, 451, true], [120, 588, false], [120, 589, true],
  ];
  for (const [x, y, want] of cases) assert.equal(slidAway(box, x, y), want, `${x},${y}`);
});

// A take as the watcher sees it: one look every 50 ms of the level `levelAt(t)`; when it stopped.
function stopsAt(levelAt, until = 20000) {
  const w = newWatch();
  for (let t = 0; t <= until; t += 50) if (watchStep(w, t, levelAt(t))) return { t, w };
  return { t: null, w };
}

test('voice mode stops a take two seconds after the voice ends, or after 12 s of nothing', () => {
  // Speech from 1 s to 3 s over a quiet room: stops 2 s after the last loud look.
  const spoken = stopsAt((t) => (t >= 1000 && t < 3000 ? 0.1 : 0.002));
  assert.equal(spoken.t, 2950 + 2000);
  assert.equal(spoken.w.spoke, true);
  // Nothing said: 12 s.
  assert.deepEqual([stopsAt(() => 0.001).t, stopsAt(() => 0.001).w.spoke], [12000, false]);
  // A noisy room in the first 600 ms raises the floor, so the same noise later is not a voice.
  const noisy = stopsAt((t) => (t < 600 ? 0.02 : 0.03));
  assert.equal(noisy.t, 12000);
  assert.ok(Math.abs(noisy.w.floor - 0.036) < 1e-9);
  // Quieter than the least level never counts, whatever the floor.
  assert.equal(stopsAt(() => 0.011).t, 12000);
  assert.ok(Math.abs(rms(new Float32Array([0.5, -0.5, 0.5, -0.5])) - 0.5) < 1e-9);
  assert.equal(rms(new Float32Array(0)), 0);
});

test('the clock, the install marker and the phone\'s failures in words', () => {
  assert.equal(clockWords(0), '0:00');
  assert.equal(clockWords(65999), '1:05');
  assert.equal(clockWords(9000, true), 'Listening 0:09');
  assert.equal(voiceMissing(new Error('Speech is off (not-installed:voice)')), true);
  assert.equal(voiceMissing('not-installed:hearing'), false);
  assert.equal(voiceMissing(null), false);
  const cases = [['denied', 'denied'], [{ message: 'busy' }, 'busy'], [{ error: 'no engine' }, 'no engine'], [{}, 'The phone\'s speech did not answer.'], [null, 'The phone\'s speech did not answer.']];
  for (const [e, want] of cases) assert.equal(pluginError(e), want);
});
