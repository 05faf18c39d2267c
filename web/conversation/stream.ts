// Streaming a reply with retries: a model that sleeps gets woken up and two more tries.
import { streamChat, warmUpModel } from "../gateway/backend";
import type { ChatMessage } from "./store";
import { updateLive } from "./view";

export const STREAM_ATTEMPTS = 3;
/** Seconds counted down between two attempts while the model wakes up. */
export const WAKE_SECONDS = 45;

export function wakeText(n: number): string {
  return `⋯ il modello si sta svegliando (riprovo tra ${n}s)`;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The whole reply; `onText` gets the text so far after every piece. An attempt that
 * fails before any text is retried after a wake-up and a countdown shown in the live
 * reply; a failure after text arrived, or of the last attempt, is passed on unchanged.
 */
export async function streamWithRetry(
  chatId: string,
  model: string,
  messages: ChatMessage[],
  onText: (text: string) => void,
): Promise<string> {
  let received = "";
  for (let attempt = 1; ; attempt++) {
    try {
      await streamChat(model, messages, (piece) => {
        received += piece;
        onText(received);
      });
      return received;
    } catch (err) {
      if (received !== "" || attempt >= STREAM_ATTEMPTS) throw err;
    }
    warmUpModel(model);
    for (let n = WAKE_SECONDS; n >= 1; n--) {
      updateLive(chatId, wakeText(n));
      await sleep(1000);
    }
  }
}
