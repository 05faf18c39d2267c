// The chat benchmark's baseline in Node's http module: the same bytes as the chat
// service, as tests/bench/chat-baseline.cpp sends them (one write per event of a
// stream). usage: node chat-baseline.mjs WHOLE_FILE STREAM_FILE; prints "port N".
import { readFileSync } from "node:fs";
import { createServer } from "node:http";

const whole = readFileSync(process.argv[2]);
const stream = readFileSync(process.argv[3], "utf8");
const events = stream.split(/(?<=\n\n)/).map((event) => Buffer.from(event));

const server = createServer({ keepAliveTimeout: 60_000 }, (req, res) => {
  const parts = [];
  req.on("data", (part) => parts.push(part));
  req.on("end", () => {
    if (!Buffer.concat(parts).includes("flusso")) {
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": whole.length }).end(whole);
      return;
    }
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    for (const event of events) res.write(event);
    res.end();
  });
});
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
