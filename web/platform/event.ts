// Events between windows. The native side delivers an event to a page by calling
// `window.__tessaryEvent({event, payload})`; this module keeps the page's listeners.
import { invoke } from "./invoke";

export interface TessaryEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (event: TessaryEvent<T>) => void;
export type UnlistenFn = () => void;

declare global {
  interface Window {
    __tessaryEvent?: (message: { event: string; payload: unknown }) => void;
  }
}

const listeners = new Map<string, Map<number, EventHandler>>();

function deliver(message: { event: string; payload: unknown }): void {
  const handlers = listeners.get(message?.event);
  if (!handlers) return;
  // A copy: a handler may stop listening while the event is being delivered.
  for (const [id, handler] of [...handlers]) {
    try {
      handler({ event: message.event, id, payload: message.payload });
    } catch (error) {
      console.error(`listener of ${message.event} failed`, error);
    }
  }
}

window.__tessaryEvent = deliver;

/**
 * Calls `handler` for every `event` delivered to this window until the returned
 * function is called.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = await invoke<number>("plugin:event|listen", { event });
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Map()));
  handlers.set(id, handler as EventHandler);
  return () => {
    const current = listeners.get(event);
    if (!current?.delete(id)) return;
    if (current.size === 0) listeners.delete(event);
    invoke("plugin:event|unlisten", { event, id }).catch(() => undefined);
  };
}

/** Sends `event` to every window of the application, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends `event` to the window labelled `target` only. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}
