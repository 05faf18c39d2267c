import { beforeEach, describe, expect, it, vi } from "vitest";

const events: string[] = [];
const platform = vi.hoisted(() => ({
  check: vi.fn(),
  ask: vi.fn(),
  relaunch: vi.fn(),
  showNotice: vi.fn(),
}));

vi.mock("../platform/updater", () => ({ check: platform.check }));
vi.mock("../platform/dialog", () => ({ ask: platform.ask }));
vi.mock("../platform/process", () => ({ relaunch: platform.relaunch }));
vi.mock("./view", () => ({ showNotice: platform.showNotice }));

function fakeUpdate(version: string, install: () => Promise<void> = async () => {}) {
  return {
    version,
    downloadAndInstall: vi.fn(async () => {
      events.push("downloadAndInstall");
      await install();
    }),
  };
}

/** A fresh module per test: the check runs at most once per start. */
async function freshCheck() {
  vi.resetModules();
  return (await import("./update-check")).checkForUpdate;
}

beforeEach(() => {
  vi.clearAllMocks();
  events.length = 0;
  platform.ask.mockImplementation(async (message: string, options: unknown) => {
    events.push(`ask:${message}|${JSON.stringify(options)}`);
    return true;
  });
  platform.showNotice.mockImplementation((text: string) => events.push(`notice:${text}`));
  platform.relaunch.mockImplementation(async () => {
    events.push("relaunch");
  });
});

describe("checkForUpdate", () => {
  it("asks, shows the notice, installs and relaunches, in that order", async () => {
    const update = fakeUpdate("0.2.8");
    platform.check.mockResolvedValue(update);
    await (await freshCheck())();
    expect(events).toEqual([
      'ask:È disponibile Tessary 0.2.8.\n\nAggiorno ora? L\'app si riavvia da sola.|{"title":"Aggiornamento Tessary","kind":"info"}',
      "notice:Scarico l'aggiornamento 0.2.8…",
      "downloadAndInstall",
      "relaunch",
    ]);
  });

  it("does nothing without an update, and nothing after No", async () => {
    platform.check.mockResolvedValue(null);
    await (await freshCheck())();
    expect(events).toEqual([]);

    const update = fakeUpdate("0.3.0");
    platform.check.mockResolvedValue(update);
    platform.ask.mockResolvedValue(false);
    await (await freshCheck())();
    expect(update.downloadAndInstall).not.toHaveBeenCalled();
    expect(platform.showNotice).not.toHaveBeenCalled();
    expect(platform.relaunch).not.toHaveBeenCalled();
  });

  it.each([
    ["the check fails (no network)", () => platform.check.mockRejectedValue("error sending request"), []],
    [
      "the question fails",
      () => {
        platform.check.mockResolvedValue(fakeUpdate("0.2.8"));
        platform.ask.mockRejectedValue("Command plugin:dialog|ask not allowed by ACL");
      },
      [],
    ],
    [
      "the signature is refused",
      () =>
        platform.check.mockResolvedValue(
          fakeUpdate("0.2.8", () => Promise.reject("the update's signature does not match its content")),
        ),
      ["notice:Scarico l'aggiornamento 0.2.8…", "downloadAndInstall"],
    ],
    [
      "the relaunch is refused",
      () => {
        platform.check.mockResolvedValue(fakeUpdate("0.2.8"));
        platform.relaunch.mockRejectedValue("Command plugin:process|restart not allowed by ACL");
      },
      ["notice:Scarico l'aggiornamento 0.2.8…", "downloadAndInstall"],
    ],
  ])("stays silent when %s", async (_label, arrange, expected) => {
    arrange();
    const run = await freshCheck();
    await expect(run()).resolves.toBeUndefined();
    expect(events.filter((e) => !e.startsWith("ask:"))).toEqual(expected);
  });

  it("stays silent when the updater interface does not load", async () => {
    vi.doMock("../platform/updater", () => {
      throw new Error("Failed to fetch dynamically imported module");
    });
    try {
      const run = await freshCheck();
      await expect(run()).resolves.toBeUndefined();
      expect(events).toEqual([]);
    } finally {
      vi.doMock("../platform/updater", () => ({ check: platform.check }));
    }
  });

  it("runs at most once per start", async () => {
    platform.check.mockResolvedValue(null);
    const run = await freshCheck();
    await run();
    await run();
    expect(platform.check).toHaveBeenCalledTimes(1);
  });
});
