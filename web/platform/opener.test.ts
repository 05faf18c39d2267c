import { describe, expect, it, vi } from "vitest";

import { caughtLinkUrl, installLinkCatcher } from "./opener";
import { mockInvoke, type NativeHandler } from "./test-support";

const nativeMock = vi.fn<NativeHandler>(async () => null);
mockInvoke(nativeMock);

function clickOn(href: string, target: string, init: MouseEventInit = {}): MouseEvent {
  const link = document.createElement("a");
  link.href = href;
  if (target) link.target = target;
  const inner = document.createElement("span");
  link.appendChild(inner);
  document.body.appendChild(link);
  const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
  inner.dispatchEvent(event);
  link.remove();
  return event;
}

describe("link catcher", () => {
  it.each([
    ["_blank https link", "https://example.com/a", "_blank", {}, "https://example.com/a"],
    ["_blank http link", "http://example.com/", "_blank", {}, "http://example.com/"],
    ["mailto link", "mailto:a@example.com", "_blank", {}, "mailto:a@example.com"],
    ["tel link", "tel:+39021234", "_blank", {}, "tel:+39021234"],
    ["Control-click on a same-window link", "https://example.com/", "", { ctrlKey: true }, "https://example.com/"],
    ["Shift-click on a same-window link", "https://example.com/", "", { shiftKey: true }, "https://example.com/"],
    ["plain click on a same-window link", "https://example.com/", "", {}, null],
    ["Meta held", "https://example.com/", "_blank", { metaKey: true }, null],
    ["Alt held", "https://example.com/", "_blank", { altKey: true }, null],
    ["middle button", "https://example.com/", "_blank", { button: 1 }, null],
    ["file link", "file:///etc/passwd", "_blank", {}, null],
    ["javascript link", "javascript:void(0)", "_blank", {}, null],
  ])("%s", (_name, href, target, init, expected) => {
    const seen: (string | null)[] = [];
    const probe = (e: Event) => seen.push(caughtLinkUrl(e as MouseEvent));
    window.addEventListener("click", probe);
    clickOn(href, target, init as MouseEventInit);
    window.removeEventListener("click", probe);
    expect(seen).toEqual([expected]);
  });

  it("opens a caught link through the opener and cancels the navigation, leaving handled clicks alone", () => {
    installLinkCatcher();
    const event = clickOn("https://example.com/x", "_blank");
    expect(event.defaultPrevented).toBe(true);
    expect(nativeMock).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://example.com/x" });

    nativeMock.mockClear();
    const handled = (e: Event) => e.preventDefault();
    document.body.addEventListener("click", handled);
    clickOn("https://example.com/y", "_blank");
    document.body.removeEventListener("click", handled);
    expect(nativeMock).not.toHaveBeenCalled();
  });
});
