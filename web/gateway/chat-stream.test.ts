import { describe, expect, it } from "vitest";
import { readChatStream } from "./chat-stream";
import { bodyOf } from "./test-support";

const encoder = new TextEncoder();

function chunkLine(content: unknown): string {
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n`;
}


async function collect(body: ReadableStream<Uint8Array>): Promise<string[]> {
  const pieces: string[] = [];
  await readChatStream(body, (piece) => pieces.push(piece));
  return pieces;
}

async function piecesOf(text: string): Promise<string[]> {
  return collect(bodyOf([encoder.encode(text)]));
}

describe("readChatStream", () => {
  it("gives the same pieces whichever byte the stream is cut at", async () => {
    const stream =
      `data: {"choices":[{"delta":{"role":"assistant"}}]}\n\n` +
      chunkLine("Ciao, ") +
      chunkLine("così è più 👍 ") +
      ": keep-alive comment\n" +
      chunkLine("città") +
      "data: [DONE]\n\n";
    const bytes = encoder.encode(stream);
    const expected = ["Ciao, ", "così è più 👍 ", "città"];
    for (let cut = 0; cut <= bytes.length; cut++) {
      const pieces = await collect(bodyOf([bytes.slice(0, cut), bytes.slice(cut)]));
      expect(pieces, `cut at byte ${cut}`).toEqual(expected);
    }
    // and delivered one byte at a time
    expect(await collect(bodyOf(Array.from(bytes, (b) => Uint8Array.of(b))))).toEqual(expected);
  });

  it.each([
    ["CRLF line ends", chunkLine("a").replace("\n", "\r\n") + chunkLine("b").replace("\n", "\r\n"), ["a", "b"]],
    ["a carriage return alone does not end a line", chunkLine("a").replace("\n", "\r") + chunkLine("b"), []],
    ["[DONE] with prefix, then more data", "data: [DONE]\n" + chunkLine("after"), ["after"]],
    ["[DONE] without a blank after the colon", "data:[DONE]\n" + chunkLine("after"), ["after"]],
    ["[DONE] without prefix", "[DONE]\n" + chunkLine("after"), ["after"]],
    ["a bare JSON line", `{"choices":[{"delta":{"content":"bare"}}]}\n`, ["bare"]],
    ["no blank after data:", `data:{"choices":[{"delta":{"content":"x"}}]}\n`, ["x"]],
    ["a last line without line feed is dropped", chunkLine("kept") + chunkLine("lost").trimEnd(), ["kept"]],
    ["empty content", chunkLine(""), []],
    ["null content", chunkLine(null), []],
    ["missing content", `data: {"choices":[{"delta":{}}]}\n`, []],
    ["a role-only chunk", `data: {"choices":[{"delta":{"role":"assistant"}}]}\n`, []],
    ["no choices", `data: {"error":{"message":"overloaded"}}\n`, []],
    ["a JSON value that is not an object", "data: null\ndata: 5\n", []],
    ["event, id and broken lines are skipped", "event: message\nid: 4\ndata: {broken\n" + chunkLine("ok"), ["ok"]],
    ["white space around the JSON is trimmed", `data:  {"choices":[{"delta":{"content":"a"}}]}\u00a0\ndata:\t{"choices":[{"delta":{"content":"b"}}]} \n`, ["a", "b"]],
    ["data: followed by a JSON string", `data: "{}"\n` + chunkLine("x"), ["x"]],
    ["upper-case DATA: is not a prefix", `DATA: {"choices":[{"delta":{"content":"x"}}]}\n`, []],
    ["a byte order mark that opens the stream is not part of it", "\ufeff" + chunkLine("a"), ["a"]],
    ["a byte order mark within the stream is a character", chunkLine("a") + "\ufeff" + chunkLine("b"), ["a"]],
    ["a byte order mark after a blank first line is a character", "\n\ufeff" + chunkLine("b"), []],
    ["bytes that are not UTF-8 become U+FFFD", `data: {"choices":[{"delta":{"content":"a\ufffdb"}}]}\n`, ["a\ufffdb"]],
  ])("%s", async (_name, text, expected) => {
    expect(await piecesOf(text)).toEqual(expected);
  });

  it("finds the byte order mark and bytes that are not UTF-8 whichever byte the stream is cut at", async () => {
    const bytes = new Uint8Array([
      ...encoder.encode("\ufeff" + chunkLine("città")),
      ...encoder.encode(`data: {"choices":[{"delta":{"content":"x`),
      0xe2, 0x82, 0xf0, 0x9f, 0x99,
      ...encoder.encode(`y"}}]}\ndata: ["\u00e8`),
      0xff,
      ...encoder.encode(`"]\n`),
    ]);
    const expected = ["città", "x\ufffd\ufffdy"];
    for (let cut = 0; cut <= bytes.length; cut++) {
      const pieces = await collect(bodyOf([bytes.slice(0, cut), bytes.slice(cut)]));
      expect(pieces, `cut at byte ${cut}`).toEqual(expected);
    }
  });

  it("hands a piece on as soon as its line is complete", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const body = new ReadableStream<Uint8Array>({
      async start(controller) {
        controller.enqueue(encoder.encode(chunkLine("first") + `data: {"choices":[{"delta":`));
        await gate;
        controller.enqueue(encoder.encode(`{"content":"second"}}]}\n`));
        controller.close();
      },
    });
    const pieces: string[] = [];
    let firstSeen!: () => void;
    const first = new Promise<void>((resolve) => (firstSeen = resolve));
    const done = readChatStream(body, (piece) => {
      pieces.push(piece);
      firstSeen();
    });
    await first;
    expect(pieces).toEqual(["first"]);
    release();
    await done;
    expect(pieces).toEqual(["first", "second"]);
  });

  it("passes a read error through after the pieces already given", async () => {
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(encoder.encode(chunkLine("part")));
      },
      pull(controller) {
        controller.error(new TypeError("network connection lost"));
      },
    });
    const pieces: string[] = [];
    await expect(readChatStream(body, (piece) => pieces.push(piece))).rejects.toThrow("network connection lost");
    expect(pieces).toEqual(["part"]);
  });

  it("hands on every piece of one read, in order, before the next read", async () => {
    const pieces: string[] = [];
    await readChatStream(bodyOf([encoder.encode(chunkLine("a")), encoder.encode(chunkLine("b") + chunkLine("c"))]), (p) =>
      pieces.push(p),
    );
    expect(pieces).toEqual(["a", "b", "c"]);
  });

  it("cancels the body when the caller stops early", async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        controller.enqueue(encoder.encode(chunkLine("again")));
      },
      cancel() {
        cancelled = true;
      },
    });
    const stop = new Error("enough");
    await expect(
      readChatStream(body, (piece) => {
        expect(piece).toBe("again");
        throw stop;
      }),
    ).rejects.toBe(stop);
    expect(cancelled).toBe(true);
  });
});
