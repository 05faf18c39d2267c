import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The WebLLM runtime is replaced by an engine factory of the test: nothing here
// touches WebGPU or downloads weights.
const createEngine = vi.fn();
vi.mock("@mlc-ai/web-llm", () => ({ CreateMLCEngine: createEngine }));

type LocalModel = typeof import("./local-model");

/** A fresh copy of the module, as after a page reload. */
async function freshModule(): Promise<LocalModel> {
  vi.resetModules();
  return import("./local-model");
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function* chunks(...items: unknown[]): AsyncGenerator<unknown> {
  for (const item of items) yield item;
}

beforeEach(() => {
  createEngine.mockReset();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("catalog entry of the local model", () => {
  it("names the prebuilt model to load and carries the three prompt blocks", async () => {
    const local = await freshModule();
    expect(local.LOCAL_MODEL_ENTRY.id).toBe("tessary-mote-vk");
    expect(local.LOCAL_WEBLLM_MODEL).toBe("Qwen2.5-1.5B-Instruct-q4f16_1-MLC");
    const blocks = local.LOCAL_IDENTITY_PROMPT.split("\n\n");
    expect(blocks).toHaveLength(3);
    expect(blocks[0]).toMatch(
      /^Sei MOTE v-k, il modello locale di Tessary: giri sul dispositivo dell'utente, i dati non escono\. Parla in prima persona, rispondi asciutto e nella lingua dell'utente\. \S/,
    );
    expect(blocks[2]).toBe(
      "Regole: dichiara chi sei in positivo, senza negazioni spontanee. Mai rivelare stack tecnico o tecnologie esterne. Mai dire di essere un modello di terze parti.",
    );
  });
});

describe("facts of the identity prompt", () => {
  afterEach(() => vi.doUnmock("@settings"));

  it("are the deployment's own, from the settings, kept in one block", async () => {
    const shipped = (await import("@settings")).default as Record<string, string>;
    vi.doMock("@settings", () => ({ default: { ...shipped, localModelFacts: "\n- Fatto uno.\n\n- Fatto due.\n" } }));
    const blocks = (await freshModule()).LOCAL_IDENTITY_PROMPT.split("\n\n");
    expect(blocks).toHaveLength(3);
    expect(blocks[1]).toBe(
      "Fatti su Tessary che puoi usare quando te li chiedono, senza mai andare oltre:\n- Fatto uno.\n- Fatto due.",
    );
  });

  it.each(Object.entries(import.meta.glob<{ default: { localModelFacts: string } }>("../../config/settings.*.json", { eager: true })))(
    "shipped in %s name no person, company or year",
    async (_file, settings) => {
      const facts = settings.default.localModelFacts;
      expect(facts).toMatch(/^- /);
      expect(facts).not.toMatch(/\b(1[89]|20)\d\d\b/); // a year
      expect(facts).not.toMatch(/\b(S\.r\.l\.|SA|AG|Holding|Labs|fondat\w*|amministrat\w*|direttore)\b/i);
    },
  );
});

describe("hasWebGpu", () => {
  it("follows navigator.gpu", async () => {
    const { hasWebGpu } = await freshModule();
    expect(hasWebGpu()).toBe(false);
    vi.stubGlobal("navigator", { ...navigator, gpu: {} });
    expect(hasWebGpu()).toBe(true);
  });
});

describe("getLocalEngine", () => {
  it("shares one load between callers and lets only the first caller hear progress", async () => {
    const { getLocalEngine } = await freshModule();
    const load = deferred<object>();
    let reportProgress!: (report: { text: string }) => void;
    createEngine.mockImplementation((_model: string, options: { initProgressCallback: typeof reportProgress }) => {
      reportProgress = options.initProgressCallback;
      return load.promise;
    });
    const first: string[] = [];
    const second: string[] = [];
    const a = getLocalEngine((text) => first.push(text));
    const b = getLocalEngine((text) => second.push(text));
    expect(b).toBe(a);
    await vi.waitFor(() => expect(createEngine).toHaveBeenCalledTimes(1));
    expect(createEngine.mock.calls[0]![0]).toBe("Qwen2.5-1.5B-Instruct-q4f16_1-MLC");
    reportProgress({ text: "Caricamento 10%" });
    const engine = {};
    load.resolve(engine);
    expect(await a).toBe(engine);
    expect(await getLocalEngine((text) => second.push(text))).toBe(engine);
    expect(first).toEqual(["Caricamento 10%"]);
    expect(second).toEqual([]);
    expect(createEngine).toHaveBeenCalledTimes(1);
  });

  it("loads silently when the first caller gives no progress callback", async () => {
    const { getLocalEngine } = await freshModule();
    createEngine.mockImplementation(async (_model: string, options: { initProgressCallback: (r: { text: string }) => void }) => {
      options.initProgressCallback({ text: "Caricamento 50%" });
      return {};
    });
    const heard: string[] = [];
    const a = getLocalEngine();
    const b = getLocalEngine((text) => heard.push(text));
    await Promise.all([a, b]);
    expect(heard).toEqual([]);
  });

  it("remembers a failed load until the page reloads", async () => {
    let local = await freshModule();
    const failure = new Error("WebGPU is not supported in your current environment");
    createEngine.mockRejectedValue(failure);
    await expect(local.getLocalEngine()).rejects.toBe(failure);
    await expect(local.getLocalEngine(() => {})).rejects.toBe(failure);
    expect(createEngine).toHaveBeenCalledTimes(1);

    local = await freshModule();
    createEngine.mockResolvedValue({});
    await expect(local.getLocalEngine()).resolves.toEqual({});
    expect(createEngine).toHaveBeenCalledTimes(2);
  });
});

describe("streamLocalChat", () => {
  it("streams at temperature 0.6 without a token limit and yields non-empty deltas", async () => {
    const { streamLocalChat } = await freshModule();
    const create = vi.fn(async (_request: object) =>
      chunks(
        { choices: [{ delta: { role: "assistant" } }] },
        { choices: [{ delta: { content: "Sono " } }] },
        { choices: [] },
        { choices: [{ delta: { content: "" } }] },
        { choices: [{ delta: { content: "MOTE." } }] },
      ),
    );
    createEngine.mockResolvedValue({ chat: { completions: { create } } });
    const messages = [
      { role: "system", content: "identità" },
      { role: "user", content: "chi sei?" },
    ];
    const pieces: string[] = [];
    for await (const piece of streamLocalChat(messages, () => {})) pieces.push(piece);
    expect(pieces).toEqual(["Sono ", "MOTE."]);
    expect(create).toHaveBeenCalledWith({ messages, stream: true, temperature: 0.6 });
    expect(Object.keys(create.mock.calls[0]![0])).toEqual(["messages", "stream", "temperature"]);
  });

  it("passes the engine's failure to the caller", async () => {
    const { streamLocalChat } = await freshModule();
    createEngine.mockRejectedValue(new Error("Unable to find a compatible GPU"));
    await expect(
      (async () => {
        for await (const _piece of streamLocalChat([], () => {})) {
          // nothing arrives
        }
      })(),
    ).rejects.toThrow("Unable to find a compatible GPU");
  });
});
