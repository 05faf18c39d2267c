import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeKeychain, mockInvoke } from "../platform/test-support";
import { DEFAULT_BACKEND_URL } from "../settings";
import {
  BACKEND_KEY_SECRET,
  completionsEndpoint,
  CONFIG_KEY,
  loadBackendConfig,
  saveBackendConfig,
  streamChat,
  warmUpModel,
} from "./backend";

interface FakeReply {
  status: number;
  /** Body text; null gives a reply without a body. */
  body: string | null;
}

const keychain = new FakeKeychain();
const secrets = keychain.secrets;
mockInvoke(keychain.answering());

const encoder = new TextEncoder();
let requests: { url: string; init: RequestInit }[] = [];

function serve(reply: FakeReply): void {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      const text = reply.body;
      return {
        status: reply.status,
        ok: reply.status >= 200 && reply.status < 300,
        body:
          text === null
            ? null
            : new ReadableStream<Uint8Array>({
                start(controller) {
                  controller.enqueue(encoder.encode(text));
                  controller.close();
                },
              }),
        text: async () => text ?? "",
      };
    }),
  );
}

/** The pieces of a streamed reply, in the order they were handed on. */
async function collect(stream: (onPiece: (piece: string) => void) => Promise<void>): Promise<string[]> {
  const out: string[] = [];
  await stream((piece) => out.push(piece));
  return out;
}

beforeEach(() => {
  localStorage.clear();
  keychain.clear();
  requests = [];
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("loadBackendConfig", () => {
  it.each([
    ["no record", null, { url: DEFAULT_BACKEND_URL, key: "" }],
    ["text that is not JSON", "{url:", { url: DEFAULT_BACKEND_URL, key: "" }],
    ["JSON null", "null", { url: DEFAULT_BACKEND_URL, key: "" }],
    ["a JSON number", "42", { url: DEFAULT_BACKEND_URL, key: "" }],
    ["a JSON string", '"https://x.test"', { url: DEFAULT_BACKEND_URL, key: "" }],
    ["a JSON array", '["https://x.test","k"]', { url: DEFAULT_BACKEND_URL, key: "" }],
    ["an object with only a key", '{"key":"k-1"}', { url: DEFAULT_BACKEND_URL, key: "k-1" }],
    ["an object with a url", '{"url":"https://x.test/base/"}', { url: "https://x.test/base/", key: "" }],
  ])("%s", async (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(CONFIG_KEY, stored);
    expect(await loadBackendConfig()).toEqual(expected);
  });

  it("takes the key from the keychain over one left in the stored record", async () => {
    localStorage.setItem(CONFIG_KEY, '{"url":"https://x.test","key":"old"}');
    secrets.set(BACKEND_KEY_SECRET, "from-keychain");
    expect(await loadBackendConfig()).toEqual({ url: "https://x.test", key: "from-keychain" });
  });

  it("rejects with the keychain's text when the keychain cannot be reached", async () => {
    keychain.refuseNext("get", "Secret Service non disponibile");
    await expect(loadBackendConfig()).rejects.toBe("Secret Service non disponibile");
  });
});

describe("saveBackendConfig", () => {
  it("keeps the key out of local storage and loads back what was saved", async () => {
    localStorage.setItem(CONFIG_KEY, '{"url":"https://old.test","key":"plain"}');
    await saveBackendConfig({ url: DEFAULT_BACKEND_URL, key: "sk-secret" });
    expect(localStorage.getItem(CONFIG_KEY)).not.toContain("sk-secret");
    expect(localStorage.getItem(CONFIG_KEY)).not.toContain("plain");
    expect(secrets.get(BACKEND_KEY_SECRET)).toBe("sk-secret");
    expect(await loadBackendConfig()).toEqual({ url: DEFAULT_BACKEND_URL, key: "sk-secret" });

    await saveBackendConfig({ url: DEFAULT_BACKEND_URL, key: "" });
    expect(secrets.has(BACKEND_KEY_SECRET)).toBe(false);
    expect(await loadBackendConfig()).toEqual({ url: DEFAULT_BACKEND_URL, key: "" });
  });
});

describe("completionsEndpoint", () => {
  it.each([
    ["https://chat.test", "https://chat.test/api/chat/completions"],
    ["https://chat.test/", "https://chat.test/api/chat/completions"],
    ["https://chat.test//", "https://chat.test//api/chat/completions"],
    ["https://chat.test/v2/", "https://chat.test/v2/api/chat/completions"],
  ])("%s", (url, endpoint) => {
    expect(completionsEndpoint(url)).toBe(endpoint);
  });
});

describe("streamChat", () => {
  const messages = [
    { role: "system" as const, content: "sii breve" },
    { role: "user" as const, content: "ciao" },
  ];

  it("posts the model and the messages unchanged and yields the content pieces", async () => {
    localStorage.setItem(CONFIG_KEY, '{"url":"https://chat.test/"}');
    secrets.set(BACKEND_KEY_SECRET, "k-9");
    serve({
      status: 200,
      body: 'data: {"choices":[{"delta":{"content":"Ci"}}]}\n\ndata: {"choices":[{"delta":{"content":"ao"}}]}\n\ndata: [DONE]\n\n',
    });
    expect(await collect((onPiece) => streamChat("tessary-silvant-vl7", messages, onPiece))).toEqual(["Ci", "ao"]);
    const [request] = requests;
    expect(request!.url).toBe("https://chat.test/api/chat/completions");
    expect(request!.init.method).toBe("POST");
    expect(request!.init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer k-9" });
    expect(request!.init.body).toBe(
      JSON.stringify({ model: "tessary-silvant-vl7", messages, stream: true }),
    );
  });

  it("sends the bearer header even without a key", async () => {
    serve({ status: 200, body: "" });
    expect(await collect((onPiece) => streamChat("m", messages, onPiece))).toEqual([]);
    expect((requests[0]!.init.headers as Record<string, string>).Authorization).toBe("Bearer ");
  });

  it.each([
    [{ status: 200, body: null }, "Doravel 200: "],
    [{ status: 503, body: '{"error":{"message":"nessun modello"}}\n' }, 'Doravel 503: {"error":{"message":"nessun modello"}}\n'],
    [{ status: 401, body: "" }, "Doravel 401: "],
    [{ status: 302, body: "moved" }, "Doravel 302: moved"],
  ])("fails on a refusal: %j", async (reply, message) => {
    serve(reply);
    await expect(collect((onPiece) => streamChat("m", messages, onPiece))).rejects.toThrow(new Error(message));
  });
});

describe("warmUpModel", () => {
  it("sends nothing without a key", async () => {
    serve({ status: 200, body: "{}" });
    warmUpModel("tessary-mote-vk:latest");
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(requests).toHaveLength(0);
  });

  it("sends a one-token request and swallows failures", async () => {
    secrets.set(BACKEND_KEY_SECRET, "k-1");
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        requests.push({ url, init });
        throw new TypeError("Load failed");
      }),
    );
    expect(warmUpModel("tessary-mote-vk:latest")).toBeUndefined();
    await vi.waitFor(() => expect(requests).toHaveLength(1));
    expect(requests[0]!.url).toBe(`${DEFAULT_BACKEND_URL}/api/chat/completions`);
    expect(requests[0]!.init.body).toBe(
      '{"model":"tessary-mote-vk:latest","messages":[{"role":"user","content":"ping"}],"max_tokens":1,"stream":false}',
    );
  });
});
