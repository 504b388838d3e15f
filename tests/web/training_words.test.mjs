import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  trainTargets, targetName, startLabel, pickStart, checkWords, bookLabel, roundBadge, roundFrom, roundEnd, trainRequest,
} from '../../web/src/settings/training_words.js';

const NODES = [
  { node_id: 'me', name: 'This one', kind: 'computer', online: true },
  { node_id: 'ph', name: 'Phone', kind: 'phone', online: true },
  { node_id: 'off', name: 'Desk', kind: 'computer', online: false },
  { node_id: 'on', name: 'Tower', kind: 'computer', online: true },
];

test('the computers that may train leave out phones and this one; a phone picks one', () => {
  const cases = [
    [{ me: 'me', target: '' }, ['off', 'on'], ''],
    [{ me: 'me', target: 'on' }, ['off', 'on'], 'on'],
    [{ me: 'me', target: 'gone' }, ['off', 'on'], ''],
    [{ me: 'ph', phone: true }, ['me', 'off', 'on'], 'me'],
  ];
  for (const [opts, ids, target] of cases) {
    const r = trainTargets(NODES, opts);
    assert.deepEqual([r.computers.map((c) => c.node_id), r.target], [ids, target], JSON.stringify(opts));
  }
  // A phone with one computer, off right now, trains there.
  assert.equal(trainTargets([NODES[1], NODES[2]], { me: 'ph', phone: true }).target, 'off');
  assert.deepEqual(['', 'on', 'x'].map((t) => targetName(NODES, t)), ['this computer', 'Tower', 'your other computer']);
});

test('the start model: the preset when listed, else the largest trainable, else the first', () => {
  const starts = [
    { file: 'big.gguf', params_b: 70, trainable_here: false },
    { file: 'mid.gguf', params_b: 8, trainable_here: true },
    { file: 'small.gguf', params_b: 1, trainable_here: true },
  ];
  assert.equal(pickStart(starts, 'small.gguf'), 'small.gguf');
  assert.equal(pickStart(starts, 'gone.gguf'), 'mid.gguf');
  assert.equal(pickStart(starts.map((s) => ({ ...s, trainable_here: false }))), 'big.gguf');
  assert.equal(pickStart([]), '');
  assert.equal(startLabel({ file: 'a.gguf', name: 'Mine', size_bytes: 2e9, origin: { generation: 2 }, trainable_here: false }), 'Mine · 2.0 GB · round 2 · too big to train here');
});

test('the check line, good and not', () => {
  assert.deepEqual(checkWords({ ok: true, device: 'graphics card', minutes: 1, steps: 40, disk_needed_bytes: 3e9, free_disk_bytes: 50e9 }), {
    ok: true, text: 'It will train on the graphics card in about 1 minute (40 steps) and needs about 3.0 GB of disk; 50.0 GB is free.',
  });
  assert.deepEqual(checkWords({ ok: false, reason: 'This model is too big for this computer.', smaller: [{ name: '3B' }, { name: '1B' }] }), {
    ok: false, text: 'This model is too big for this computer. Sizes that would work here: 3B, 1B. They are on Local models.',
  });
  assert.equal(bookLabel({ name: 'Support', conversations: 1 }), 'Support · 1 lesson');
});

test('rounds: badge, origin and ending', () => {
  const req = { request: { start_file: 'base.gguf', dataset: 'Support' } };
  assert.deepEqual([{ error: 'x', finished: true }, { finished: true }, { stage: 'training' }, {}].map(roundBadge), ['FAILED', 'DONE', 'TRAINING', 'RUNNING']);
  assert.equal(roundFrom(req), 'from base with Support');
  assert.equal(roundEnd({ finished: true, msg: 'Made Mine' }), 'Made Mine · the new model is in Your models and in the picker.');
  assert.equal(roundEnd({ finished: true, error: 'Out of memory.' }), 'Out of memory.');
});

test('the training request: numbers or null, a known size or null, what to make as two flags', () => {
  const base = { name: ' Mine ', start_file: 's.gguf', dataset: 'B', epochs: '', lr: '2e-4', rank: '16', quant: 'Q4_K_M', make: 'model' };
  assert.deepEqual(trainRequest(base), { name: 'Mine', start_file: 's.gguf', dataset: 'B', epochs: null, lr: 0.0002, rank: 16, quant: 'Q4_K_M', keep_adapter: false, adapter_only: false });
  assert.deepEqual(trainRequest({ ...base, quant: 'Q2_K', make: 'keep', epochs: 'three' }), { ...trainRequest(base), quant: null, keep_adapter: true, epochs: null });
  assert.equal(trainRequest({ ...base, make: 'adapter' }).adapter_only, true);
  // The LoRA rank: a whole number of the form's range goes as it is; any other typed rank is
  // refused here in words, not sent for the node to refuse; none is the app's choice.
  assert.deepEqual(['1', ' 256 ', '', '  '].map((rank) => trainRequest({ ...base, rank }).rank), [1, 256, null, null]);
  for (const rank of ['8.5', '0', '-4', '257', '4294967296', 'eight'])
    assert.throws(() => trainRequest({ ...base, rank }), { message: 'LoRA rank is a whole number from 1 to 256.' }, rank);
});
