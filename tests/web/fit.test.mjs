import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  fitOf, quantOf, qualityWords, sizeWords, computerLine, roomGb, tooBigWords, recommendedWords, recommendedRow, cardNote,
} from '../../web/src/models/fit.js';
import { roomVerdict, joinPath, copyOffered, fmtBytes, dlPct, dlText, engineDownloadState } from '../../web/src/download_words.js';

test('packing codes and their quality words', () => {
  const cases = [
    ['Qwen3.5-4B-Q4_K_M.gguf', 'Q4_K_M', 'good balance of size and quality'],
    ['model-UD-Q4_K_XL.gguf', 'Q4_K_XL', 'good balance of size and quality'],
    ['tiny.iq2_xxs.gguf', 'IQ2_XXS', 'lowest quality'],
    ['x-Q8_0-00001-of-00003.gguf', 'Q8_0', 'near full quality'],
    ['gemma-BF16.gguf', 'BF16', 'full quality, very large'],
    ['Qwen3-q5_k_s.gguf', 'Q5_K_S', 'higher quality'],
    ['QwQ-32B.gguf', '', ''],
  ];
  for (const [file, code, words] of cases) {
    assert.equal(quantOf(file), code, file);
    assert.equal(qualityWords(code), words, file);
  }
});

test('fit ids the table does not know show as too big', () => {
  assert.equal(fitOf('gpu'), 'gpu');
  assert.equal(fitOf('huge'), 'tight');
  assert.equal(fitOf(undefined), 'tight');
});

test('this computer in words, and the room a model gets', () => {
  assert.equal(sizeWords(450e6), '0.45 GB');
  assert.equal(computerLine({ ram_mb: 16384, gpu: null }, 54.7e9), '16 GB memory · no graphics card found, so models run on the processor · 54.7 GB free on disk');
  assert.equal(computerLine({ ram_mb: 32768, gpu: { name: 'RTX', vram_mb: 8192 } }, 1e9), '32 GB memory · RTX with 8 GB · 1.0 GB free on disk');
  assert.match(computerLine({ ram_mb: 8192, gpu: { name: 'Iris', integrated: true } }, 0), /Iris, graphics built into the processor/);
  // A separate card counts from 3 GB; an integrated one never.
  assert.equal(roomGb({ ram_mb: 10240, gpu: { vram_mb: 4096 } }), 4 * 0.85 + 10 * 0.7);
  assert.equal(roomGb({ ram_mb: 10240, gpu: { vram_mb: 2048 } }), 7);
  assert.equal(roomGb({ ram_mb: 10240, gpu: { vram_mb: 8192, integrated: true } }), 7);
  assert.equal(tooBigWords({ size_bytes: 20e9 }, { ram_mb: 10240 }),
    'It needs about 23.0 GB of memory. This computer can give a model about 7.0 GB, because the rest of its 10.0 GB stays free for everything else.');
});

test('the recommended model and the recommended size', () => {
  assert.equal(recommendedWords(null), 'No model in the list runs well on this computer; the smallest ones may still work slowly.');
  assert.equal(recommendedWords({ name: 'M', size_bytes: 5e9, fit: 'gpu', installed: true }),
    'Our pick for this computer: M (5.0 GB); it runs whole on the graphics card, so replies come quickly. It is installed.');
  const f = (file, fit = 'ram') => ({ file, fit });
  assert.equal(recommendedRow([f('a-Q2_K'), f('a-Q4_K_S'), f('a-Q4_K_M', 'tight'), f('a-Q5_K_M')]), 1);
  assert.equal(recommendedRow([f('a-Q2_K'), f('a-Q4_K_M'), f('a-Q4_K_S')]), 1);
  assert.equal(recommendedRow([f('a-Q3_K'), f('a-Q8_0')]), 0);
  assert.equal(recommendedRow([f('a-Q4_K_M', 'tight'), f('a-F16', 'nonsense')]), -1);
});

test('room on the drive decides whether a download starts', () => {
  const GB = 1e9;
  assert.equal(roomVerdict(20 * GB, 25 * GB), 'ask');
  assert.equal(roomVerdict(20 * GB, 31 * GB), 'go');
  assert.equal(roomVerdict(20 * GB, 15 * GB), 'refuse');
  assert.equal(roomVerdict(0, 1), 'go');
  assert.equal(roomVerdict(5, 0), 'go');
});

test('picked paths are joined the way the folder is written', () => {
  assert.equal(joinPath('/home/a', 'm.gguf'), '/home/a/m.gguf');
  assert.equal(joinPath('/', 'tmp'), '/tmp');
  assert.equal(joinPath('C:\\Users\\a', 'm.gguf'), 'C:\\Users\\a\\m.gguf');
});

test('a card\'s note from the library\'s details', () => {
  assert.equal(cardNote({ maker: 'Qwen', packager: 'unsloth', tools: true, vision: true, params: 4.02e9, context: 32768 }, 'gpu'),
    'Made by Qwen, packaged by unsloth. Good at: conversation, using tools, pictures. 4.0 billion parameters. Holds about 25 thousand words of conversation at once. On this computer: Runs entirely on your graphics card: the quickest way.');
  assert.equal(cardNote({ moe: true, params: 30e9 }, 'odd'),
    'Good at: conversation. 30 billion parameters, with only a small part at work on each word. On this computer: Needs more graphics and system memory than this computer has.');
});

test('"Use a copy I have" only on the computer itself', () => {
  const cases = [
    ['linux', '', true],
    ['windows', undefined, true],
    [undefined, '', true], // the node's record not read yet: a computer until it says otherwise
    ['android', '', false],
    ['ios', '', false],
    ['linux', 'desk-node-id', false],
    ['android', 'desk-node-id', false],
  ];
  for (const [os, via, offered] of cases) assert.equal(copyOffered(os, via), offered, `${os} via ${via}`);
});

test('a download\'s amounts in words, from bytes to GB, with its share and speed', () => {
  const cases = [
    [undefined, '0 B'], [999, '999 B'], [3000, '3 KB'], [999_499, '999 KB'], [340e6, '340 MB'], [1e9, '1.0 GB'], [4.94e9, '4.9 GB'],
  ];
  for (const [bytes, words] of cases) assert.equal(fmtBytes(bytes), words, String(bytes));
  const lines = [
    [{ completed: 3000 }, 0, '3 KB', null],
    [{ completed: 1.2e9, total: 4.9e9 }, 0, '1.2 GB of 4.9 GB · 24%', 24],
    [{ completed: 1.2e9, total: 4.9e9, approx: true, speed: 3.2e6 }, 0, '1.2 GB of about 4.9 GB · 24% · 3 MB/s', 24],
    [{ completed: 5e9, total: 4.9e9 }, 0, '5.0 GB of 4.9 GB · 100%', 100],
    // No total of its own: the size the list expects stands in.
    [{ completed: 2e9 }, 8e9, '2.0 GB of 8.0 GB · 25%', 25],
  ];
  for (const [entry, size, words, pct] of lines) {
    assert.equal(dlText(entry, size), words);
    assert.equal(dlPct(entry, size), pct);
  }
});

test('a reading of the engine that names no download is no finished download', () => {
  const cases = [
    [{ status: 'downloading', completed: 1 }, 'downloading'],
    [{ status: 'failed', error: 'no space left on device' }, 'failed'],
    [{ status: 'done', model: 'm' }, 'done'],
    // The node's answer when the engine does not answer, and the engine's own after a restart.
    [{ status: 'idle' }, 'lost'],
    [{}, 'lost'],
    [null, 'lost'],
  ];
  for (const [download, state] of cases) assert.equal(engineDownloadState(download), state, JSON.stringify(download));
});
