import assert from 'node:assert/strict';
import { test } from 'node:test';
import { frameReader } from '../../web/src/frames.js';

function readAll(chunks) {
  const events = [];
  const r = frameReader((e) => events.push(e));
  for (const c of chunks) r.push(c);
  r.end();
  return events;
}

test('frames split across reads or packed in one read parse alike', () => {
  const stream = 'data: {"type":"text","text":"He"}\n\ndata: {"type":"text","text":"llo"}\n\ndata: {"type":"done","output_tokens":4}\n\n';
  const whole = readAll([stream]);
  assert.deepEqual(whole.map((e) => e.type), ['text', 'text', 'done']);
  for (let cut = 1; cut < stream.length; cut += 7) assert.deepEqual(readAll([stream.slice(0, cut), stream.slice(cut)]), whole);
  assert.deepEqual(readAll(stream.split('')), whole);
});

test('a line that is not JSON loses only that line; other lines are ignored', () => {
  const events = readAll(['event: x\ndata: {broken\ndata: {"type":"text","text":"a"}\n\n: keep-alive\n\ndata:{"type":"done"}\r\n\r\n']);
  assert.deepEqual(events, [{ type: 'text', text: 'a' }, { type: 'done' }]);
});

test('a last frame without its blank line is read at the end', () => {
  assert.deepEqual(readAll(['data: {"type":"error","message":"m"}']), [{ type: 'error', message: 'm' }]);
});
