// The chat benchmark's baseline in Node's http module: the same bytes as the chat
// service, as tests/bench/chat-baseline.cpp sends them (one write per event of a
// stream, each reply with its own id "chatcmpl-N", the service's headers).
// usage: node chat-baseline.mjs WHOLE_FILE STREAM_FILE; prints "port N".
import { readFileSync } from "node:fs";
import { createServer } from "node:http";

// A text cut around its reply id: [before "chatcmpl-N", after it].
const cutAtId = (text) => {
  const found = /chatcmpl-\d+/.exec(text);
  return found ? [text.slice(0, found.index), text.slice(found.index + found[0].length)] : [text, null];
};
const whole = cutAtId(readFileSync(process.argv[2], "utf8"));
const events = readFileSync(process.argv[3], "utf8")
  .split(/(?<=\n\n)/)
  .map(cutAtId)
  .map(([before, after]) => [Buffer.from(before), after === null ? null : Buffer.from(after)]);
let replies = 0;

// The stream's events with `id` in them, as slices of one buffer made per reply (one
// allocation and a copy, the least a server can do to send distinct replies).
const streamWith = (id) => {
  const idBytes = Buffer.from(id);
  let size = 0;
  for (const [before, after] of events) size += before.length + (after === null ? 0 : idBytes.length + after.length);
  const all = Buffer.allocUnsafe(size);
  const slices = [];
  let at = 0;
  for (const [before, after] of events) {
    const start = at;
    at += before.copy(all, at);
    if (after !== null) at += idBytes.copy(all, at) + after.copy(all, at + idBytes.length);
    slices.push(all.subarray(start, at));
  }
  return slices;
};

const server = createServer({ keepAliveTimeout: 60_000 }, (req, res) => {
  const parts = [];
  req.on("data", (part) => parts.push(part));
  req.on("end", () => {
    const id = `chatcmpl-${++replies}`;
    if (!Buffer.concat(parts).includes("flusso")) {
      const body = whole[0] + id + whole[1];
      res
        .writeHead(200, {
          "Access-Control-Allow-Origin": "*",
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
        })
        .end(body);
      return;
    }
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-cache", "Content-Type": "text/event-stream" });
    for (const event of streamWith(id)) res.write(event);
    res.end();
  });
});
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
