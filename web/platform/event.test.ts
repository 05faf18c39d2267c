import { beforeEach, describe, expect, it, vi } from "vitest";

import { emit, emitTo, listen } from "./event";
import { mockInvoke, type NativeHandler } from "./test-support";

const nativeMock = vi.fn<NativeHandler>();
mockInvoke(nativeMock);

beforeEach(() => {
  nativeMock.mockReset();
  let next = 1;
  nativeMock.mockImplementation(async (cmd, _args) => (cmd === "plugin:event|listen" ? next++ : null));
});

describe("events", () => {
  it("delivers each event to the listeners of that name until they stop listening", async () => {
    const stops: unknown[] = [];
    const other: unknown[] = [];
    const unlisten = await listen("cowork-stop", (e) => stops.push(e.payload));
    await listen("something-else", (e) => other.push(e.payload));

    window.__tessaryEvent!({ event: "cowork-stop", payload: null });
    window.__tessaryEvent!({ event: "cowork-stop", payload: { n: 2 } });
    expect(stops).toEqual([null, { n: 2 }]);
    expect(other).toEqual([]);

    unlisten();
    unlisten();
    window.__tessaryEvent!({ event: "cowork-stop", payload: null });
    expect(stops).toHaveLength(2);
    expect(nativeMock.mock.calls.filter(([cmd]) => cmd === "plugin:event|unlisten")).toEqual([
      ["plugin:event|unlisten", { event: "cowork-stop", id: 1 }],
    ]);
  });

  it("keeps delivering to the other listeners when one throws", async () => {
    const seen: string[] = [];
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", () => seen.push("second"));
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    window.__tessaryEvent!({ event: "e", payload: null });
    quiet.mockRestore();
    expect(seen).toEqual(["second"]);
  });

  it("emits to every window or to one target through the granted operations", async () => {
    await emit("cowork-stop");
    await emitTo("main", "ping", { a: 1 });
    expect(nativeMock.mock.calls).toEqual([
      ["plugin:event|emit", { event: "cowork-stop", payload: null }],
      ["plugin:event|emit_to", { target: "main", event: "ping", payload: { a: 1 } }],
    ]);
  });
});
