import { beforeEach, describe, expect, it, vi } from "vitest";

import { exit, relaunch } from "./process";
import { mockInvoke, type NativeHandler } from "./test-support";
import { check } from "./updater";

const nativeMock = vi.fn<NativeHandler>();
mockInvoke(nativeMock);

beforeEach(() => nativeMock.mockReset());

describe("updater and process interfaces", () => {
  it("check answers null when the feed has nothing newer", async () => {
    nativeMock.mockResolvedValue(null);
    await expect(check()).resolves.toBeNull();
    expect(nativeMock).toHaveBeenCalledWith("plugin:updater|check", {});
  });

  it("an update carries the release and acts on its own id", async () => {
    nativeMock.mockResolvedValueOnce({ rid: 7, version: "0.2.8", currentVersion: "0.2.7", date: null, body: "note" });
    const update = await check();
    expect(update).toMatchObject({ version: "0.2.8", currentVersion: "0.2.7", date: null, body: "note" });
    nativeMock.mockResolvedValue(null);
    await update!.download();
    await update!.install();
    await update!.downloadAndInstall();
    expect(nativeMock.mock.calls.slice(1)).toEqual([
      ["plugin:updater|download", { rid: 7 }],
      ["plugin:updater|install", { rid: 7 }],
      ["plugin:updater|download_and_install", { rid: 7 }],
    ]);
  });

  it("relaunch and exit name their operations", async () => {
    nativeMock.mockResolvedValue(null);
    await relaunch();
    await exit(3);
    expect(nativeMock.mock.calls).toEqual([
      ["plugin:process|restart", {}],
      ["plugin:process|exit", { code: 3 }],
    ]);
  });
});
