// invoke() is the one module that talks to the web view's handler, so its tests
// stand a fake handler in for the native side.
import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "./invoke";

function installHandler(postMessage: (message: string) => Promise<unknown>) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { tessary: { postMessage: spy } } };
  return spy;
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("posts the command and its arguments as one JSON text and parses the reply", async () => {
    const post = installHandler(async () => JSON.stringify({ path: "/a", size: 3 }));
    await expect(invoke("bridge_read_file", { path: "/a" })).resolves.toEqual({ path: "/a", size: 3 });
    expect(JSON.parse(post.mock.calls[0]![0])).toEqual({ cmd: "bridge_read_file", args: { path: "/a" } });
  });

  it.each([
    ["no arguments", undefined, { cmd: "c", args: {} }],
    ["an ArrayBuffer", new ArrayBuffer(4), { cmd: "c", bytes: true }],
    ["a Uint8Array", new Uint8Array([1, 2]), { cmd: "c", bytes: true }],
  ])("sends %s as the payload the native side expects", async (_name, args, sent) => {
    const post = installHandler(async () => "null");
    await invoke("c", args);
    expect(JSON.parse(post.mock.calls[0]![0])).toEqual(sent);
  });

  it.each([
    ["a string", "\"OK\"", "OK"],
    ["null", "null", null],
    ["a text that looks like JSON", JSON.stringify("{\"a\":1}"), "{\"a\":1}"],
  ])("resolves with %s exactly", async (_name, reply, value) => {
    installHandler(async () => reply);
    await expect(invoke("c")).resolves.toEqual(value);
  });

  it.each([
    ["an Error", new Error("Command x not found")],
    ["a string", "Command x not found"],
  ])("rejects with the plain text when the native side answers %s", async (_name, failure) => {
    installHandler(async () => {
      throw failure;
    });
    const error = await invoke("x").catch((e: unknown) => e);
    expect(error).toBe("Command x not found");
  });

  it("rejects with a text when the page has no native bridge", async () => {
    const error = await invoke("cowork_bash", { command: "ls" }).catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error).toContain("cowork_bash");
  });
});
