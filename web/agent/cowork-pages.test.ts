import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/event", () => ({ emit: vi.fn(async () => undefined) }));
vi.mock("../platform/window", () => ({ cursorPosition: vi.fn() }));
import { emit } from "../platform/event";
import { cursorPosition } from "../platform/window";
import { markerTransform, routeWindowByHash } from "./cowork-pages";

function resetPage(hash: string) {
  document.head.innerHTML = "";
  document.body.innerHTML = '<div id="app"><header>Tessary</header></div>';
  document.body.removeAttribute("style");
  history.replaceState(null, "", "/index.html" + hash);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(emit).mockClear();
  vi.mocked(cursorPosition).mockReset();
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("routing by hash", () => {
  it.each(["", "#", "#cowork-Stop", "#COWORK-OVERLAY", "#cowork-stop2", "#cowork-overlay?x", "#main"])(
    "%j starts the main window and leaves the page alone",
    (hash) => {
      resetPage(hash);
      expect(() => routeWindowByHash()).not.toThrow();
      expect(document.getElementById("app")).not.toBeNull();
    },
  );

  it("draws only the stop button, which sends one cowork-stop per click", () => {
    resetPage("#cowork-stop");
    expect(() => routeWindowByHash()).toThrow(new Error("__finestra_overlay__"));
    expect(document.getElementById("app")).toBeNull();
    const buttons = document.body.querySelectorAll("button");
    expect(buttons).toHaveLength(1);
    const button = buttons[0]!;
    expect(button.textContent).toBe("■ Ferma Tessary");
    expect(button.style.borderRadius).toBe("999px");
    const body = document.body.style;
    expect([body.margin, body.background, body.overflow, body.display, body.alignItems, body.justifyContent]).toEqual(
      ["0px", "transparent", "hidden", "flex", "center", "center"],
    );
    button.click();
    button.click();
    expect(vi.mocked(emit).mock.calls).toEqual([["cowork-stop"], ["cowork-stop"]]);
  });

  it("draws the frame and the marker, then follows the cursor every 40 ms", async () => {
    resetPage("#cowork-overlay");
    Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    vi.mocked(cursorPosition)
      .mockResolvedValueOnce({ x: 1000, y: 600 })
      .mockRejectedValueOnce("refused")
      .mockResolvedValueOnce({ x: 1001, y: 601 });

    expect(() => routeWindowByHash()).toThrow(new Error("__finestra_overlay__"));
    expect(document.getElementById("app")).toBeNull();
    expect([...document.body.children].map((e) => e.className)).toEqual(["ts-frame", "ts-cursor"]);
    const marker = document.querySelector<HTMLElement>(".ts-cursor")!;

    await vi.advanceTimersByTimeAsync(39);
    expect(cursorPosition).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(marker.style.transform).toBe("translate(500px, 300px)");
    await vi.advanceTimersByTimeAsync(40); // a failed query leaves the marker where it was
    expect(marker.style.transform).toBe("translate(500px, 300px)");
    await vi.advanceTimersByTimeAsync(40);
    expect(marker.style.transform).toBe("translate(500.5px, 300.5px)");
  });
});

describe("page script", () => {
  beforeEach(() => {
    vi.resetModules();
    vi.doMock("../main-window", () => ({ startMainWindow: vi.fn() }));
  });
  afterEach(() => vi.doUnmock("../main-window"));

  it.each(["#cowork-overlay", "#cowork-stop"])("in %s ends its run by throwing, before the main window starts", async (hash) => {
    resetPage(hash);
    await expect(import("../main")).rejects.toThrow("__finestra_overlay__");
    const { startMainWindow } = await import("../main-window");
    await vi.advanceTimersByTimeAsync(0);
    expect(startMainWindow).not.toHaveBeenCalled();
  });

  it("in the main window goes on to its start-up", async () => {
    resetPage("");
    await import("../main");
    const { startMainWindow } = await import("../main-window");
    await vi.waitFor(() => expect(startMainWindow).toHaveBeenCalledTimes(1));
  });
});

describe("marker transform", () => {
  it.each([
    [1000, 600, 2, "translate(500px, 300px)"],
    [1001, 601, 2, "translate(500.5px, 300.5px)"],
    [10, 20, 1, "translate(10px, 20px)"],
    [-300, 5000, 1, "translate(-300px, 5000px)"],
    [1, 1, 3, "translate(0.3333333333333333px, 0.3333333333333333px)"],
  ])("(%d, %d) at ratio %d is %s", (x, y, ratio, expected) => {
    expect(markerTransform(x, y, ratio)).toBe(expected);
  });
});
