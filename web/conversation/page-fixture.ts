// Test support: the real page markup in the test document, with fresh page modules,
// and stand-ins for the gateway modules that page tests script.
import { vi } from "vitest";
import markup from "../index.html?raw";

const body = /<body>([\s\S]*)<\/body>/.exec(markup)?.[1]?.replace(/<script[\s\S]*?<\/script>/g, "") ?? "";

/**
 * Puts the page's body markup into an empty document with empty local storage,
 * then takes the element references. Call after `vi.resetModules()` so the page's
 * module state (store, busy chats, masker) starts afresh.
 */
export async function loadPage(): Promise<void> {
  document.body.innerHTML = body;
  localStorage.clear();
  const dom = await import("./dom");
  dom.takeElementRefs();
}

/** jsdom has no modal dialogs; give its dialogs the open/close behaviour the page relies on. */
export function polyfillDialogs(): void {
  const proto = HTMLDialogElement.prototype as HTMLDialogElement & { __polyfilled?: boolean };
  if (typeof proto.showModal === "function" || proto.__polyfilled) return;
  proto.__polyfilled = true;
  proto.showModal = function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  proto.show = proto.showModal;
  proto.close = function (this: HTMLDialogElement, value?: string) {
    if (value !== undefined) this.returnValue = value;
    this.removeAttribute("open");
  };
}

/**
 * The chat client module as page tests script it:
 * `vi.mock("../gateway/backend", async () => (await import("./page-fixture")).backendStandIn())`.
 */
export function backendStandIn() {
  return { loadBackendConfig: vi.fn(), saveBackendConfig: vi.fn(), streamChat: vi.fn(), warmUpModel: vi.fn() };
}

/** The on-device model module as page tests script it: no WebGPU until a test says so. */
export function localModelStandIn() {
  return {
    hasWebGpu: vi.fn(() => false),
    getLocalEngine: vi.fn(),
    streamLocalChat: vi.fn(),
    LOCAL_IDENTITY_PROMPT: "Sei MOTE v-k",
  };
}
