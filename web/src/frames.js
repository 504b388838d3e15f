// The reader of a streamed reply: frames end at a blank line; a "data:" line carries JSON. No DOM.

// Feed it text as it arrives; it calls `onEvent` with each parsed event. A line that does not
// parse is skipped; other lines are ignored. `end()` parses what is left once the body has ended.
export function frameReader(onEvent) {
  let buffer = '';
  const take = (frame) => {
    for (const line of frame.split('\n')) {
      if (!line.startsWith('data:')) continue;
      const json = line.slice(5).trim();
      let event;
      try { event = JSON.parse(json); } catch { continue; }
      onEvent(event);
    }
  };
  return {
    push(text) {
      buffer += text.replace(/\r\n/g, '\n');
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        take(frame);
      }
    },
    end() { if (buffer.trim()) take(buffer); buffer = ''; },
  };
}

// Reads a streamed reply's body to its end, calling `onEvent` with each event. `stop()` is asked
// after each piece: when it answers true the body is let go of and reading ends there.
export async function readFrames(body, onEvent, stop = () => false) {
  const reader = frameReader(onEvent);
  const decoder = new TextDecoder();
  const stream = body.getReader();
  for (;;) {
    const { value, done } = await stream.read();
    if (done) break;
    reader.push(decoder.decode(value, { stream: true }));
    if (stop()) { stream.cancel().catch(() => {}); return; }
  }
  reader.push(decoder.decode());
  reader.end();
}
