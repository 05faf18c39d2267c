// The chat service through the official OpenAI client, a client written elsewhere:
// whole and streamed replies with usage, the model list, aborts, refusals (401, 404,
// neither retried) and a second instance relayed as the upstream. The services run
// as built, each on a free loopback port.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { BUILD_DIR, type Server, startServer, waitFor } from "../e2e/harness";

const SERVICE = resolve(BUILD_DIR, "bin/tessary-chat-service");
const KEY = "client-key-7d1e";
const MODEL = "tessary-silvant-vl7";

// A reply of 1,000 slow pieces: a stream that lasts far longer than any test.
const SLOW = { match: "lento", reply: "parola ".repeat(1000), delay_ms: 100 };
const RULES = [
  SLOW,
  { match: "ciao", reply: "Ciao, sono {model}." },
  { reply: "Hai scritto «{message}»." },
];

let scratch: string;
let service: Server;
let base: string;

/** Starts the service with `args` on a free port; resolves with it and its base URL. */
async function start(args: string[], env: Record<string, string> = {}): Promise<{ server: Server; base: string }> {
  const server = await startServer(SERVICE, ["--listen", "127.0.0.1:0", ...args], { env, ready: /listening on \S+:\d+/ });
  const port = /listening on \S+:(\d+)/.exec(server.output())![1];
  return { server, base: `http://127.0.0.1:${port}` };
}

/** The request lines the service logged, e.g. "POST /v1/chat/completions -> 200". */
function requestLog(server: Server): string[] {
  return server
    .output()
    .split("\n")
    .filter((line) => / -> \d+$/.test(line));
}

function client(url: string, apiKey = KEY): OpenAI {
  return new OpenAI({ apiKey, baseURL: `${url}/v1` });
}

async function collect(stream: AsyncIterable<OpenAI.Chat.Completions.ChatCompletionChunk>) {
  let text = "";
  const chunks: OpenAI.Chat.Completions.ChatCompletionChunk[] = [];
  for await (const chunk of stream) {
    chunks.push(chunk);
    text += chunk.choices[0]?.delta.content ?? "";
  }
  return { text, chunks };
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "tessary-chat-openai-"));
  const script = join(scratch, "script.json");
  await writeFile(script, JSON.stringify({ rules: RULES }));
  ({ server: service, base } = await start(["--script", script, "--key", KEY]));
});

afterAll(async () => {
  await service?.stop();
  await rm(scratch, { recursive: true, force: true });
});

describe("chat service with the official OpenAI client", () => {
  it("answers whole and streamed replies, with usage when asked", async () => {
    const openai = client(base);
    const whole = await openai.chat.completions.create({
      model: MODEL,
      messages: [{ role: "user", content: "ciao a te" }],
    });
    expect(whole.choices[0]?.message.content).toBe(`Ciao, sono ${MODEL}.`);
    expect(whole.choices[0]?.finish_reason).toBe("stop");
    expect(whole.usage).toEqual({ prompt_tokens: 3, completion_tokens: 3, total_tokens: 6 });

    const limited = await openai.chat.completions.create({
      model: MODEL,
      messages: [{ role: "user", content: "ciao" }],
      max_completion_tokens: 2,
    });
    expect(limited.choices[0]?.message.content).toBe(`Ciao, sono `);
    expect(limited.choices[0]?.finish_reason).toBe("length");

    const { text, chunks } = await collect(
      await openai.chat.completions.create({
        model: MODEL,
        messages: [
          { role: "system", content: "sii breve" },
          { role: "user", content: "ciao" },
        ],
        stream: true,
        stream_options: { include_usage: true },
      }),
    );
    expect(text).toBe(`Ciao, sono ${MODEL}.`);
    expect(chunks.at(-2)?.choices[0]?.finish_reason).toBe("stop");
    expect(chunks.at(-1)?.choices).toEqual([]);
    expect(chunks.at(-1)?.usage).toEqual({ prompt_tokens: 3, completion_tokens: 3, total_tokens: 6 });

    // The stream helper of the client puts the pieces together the same way.
    const helper = openai.chat.completions.stream({ model: MODEL, messages: [{ role: "user", content: "altro" }] });
    const final = await helper.finalChatCompletion();
    expect(final.choices[0]?.message.content).toBe("Hai scritto «altro».");
  });

  it("lists its models and finds one of them", async () => {
    const openai = client(base);
    const ids: string[] = [];
    for await (const model of openai.models.list()) ids.push(model.id);
    expect(ids).toContain(MODEL);
    expect(ids).toContain("tessary-mote-vk:latest");
    expect((await openai.models.retrieve(MODEL)).id).toBe(MODEL);
    await expect(openai.models.retrieve("gpt-4o")).rejects.toBeInstanceOf(OpenAI.NotFoundError);
  });

  it("refuses a wrong key with 401 and an unknown model with 404, each answered once", async () => {
    const before = requestLog(service).length;
    const wrongKey = client(base, "not-the-key").chat.completions.create({
      model: MODEL,
      messages: [{ role: "user", content: "ciao" }],
    });
    await expect(wrongKey).rejects.toBeInstanceOf(OpenAI.AuthenticationError);
    await expect(wrongKey).rejects.toMatchObject({ status: 401, code: "invalid_api_key" });

    const unknown = client(base).chat.completions.create({
      model: "gpt-4o",
      messages: [{ role: "user", content: "ciao" }],
      stream: true,
    });
    await expect(unknown).rejects.toBeInstanceOf(OpenAI.NotFoundError);
    await expect(unknown).rejects.toMatchObject({ status: 404, code: "model_not_found", param: "model" });
    // The client retries what may pass on a second try (429, 5xx); it tried these once.
    expect(requestLog(service).slice(before)).toEqual([
      "POST /v1/chat/completions -> 401",
      "POST /v1/chat/completions -> 404",
    ]);
  });

  it("stops a stream the client aborts", async () => {
    const before = requestLog(service).length;
    const controller = new AbortController();
    const stream = await client(base).chat.completions.create(
      { model: MODEL, messages: [{ role: "user", content: "lento" }], stream: true },
      { signal: controller.signal },
    );
    // The client ends its iteration quietly on an abort.
    let pieces = 0;
    for await (const chunk of stream) {
      if (chunk.choices[0]?.delta.content) pieces++;
      if (pieces === 2) controller.abort();
    }
    expect(pieces).toBe(2);
    // The service ends the request at its next piece, long before the 100 s the
    // whole reply takes.
    await waitFor(() => requestLog(service).length > before, 20_000);
    // And it goes on answering.
    const after = await client(base).chat.completions.create({ model: MODEL, messages: [{ role: "user", content: "ciao" }] });
    expect(after.choices[0]?.message.content).toBe(`Ciao, sono ${MODEL}.`);
  });

  it("relays a second instance as its upstream", async () => {
    const relay = await start(["--upstream", `${base}/v1`, "--key", "relay-key"], { TESSARY_UPSTREAM_KEY: KEY });
    try {
      const openai = client(relay.base, "relay-key");
      const whole = await openai.chat.completions.create({ model: MODEL, messages: [{ role: "user", content: "ciao" }] });
      expect(whole.choices[0]?.message.content).toBe(`Ciao, sono ${MODEL}.`);

      const { text, chunks } = await collect(
        await openai.chat.completions.create({
          model: MODEL,
          messages: [{ role: "user", content: "ciao" }],
          stream: true,
          stream_options: { include_usage: true },
        }),
      );
      expect(text).toBe(`Ciao, sono ${MODEL}.`);
      expect(chunks.at(-1)?.usage?.completion_tokens).toBe(3);

      await expect(
        openai.chat.completions.create({ model: "gpt-4o", messages: [{ role: "user", content: "ciao" }] }),
      ).rejects.toMatchObject({ status: 404, code: "model_not_found" });
      await expect(
        client(relay.base, KEY).chat.completions.create({ model: MODEL, messages: [{ role: "user", content: "ciao" }] }),
      ).rejects.toBeInstanceOf(OpenAI.AuthenticationError);

      // An abort at the relay reaches the upstream, which stops its stream too.
      const upstreamBefore = requestLog(service).length;
      const controller = new AbortController();
      const stream = await openai.chat.completions.create(
        { model: MODEL, messages: [{ role: "user", content: "lento" }], stream: true },
        { signal: controller.signal },
      );
      let pieces = 0;
      for await (const chunk of stream) {
        if (chunk.choices[0]?.delta.content) pieces++;
        controller.abort();
      }
      expect(pieces).toBeLessThan(3);
      await waitFor(() => requestLog(service).length > upstreamBefore, 20_000);
    } finally {
      await relay.server.stop();
    }
  });
});
