// Dispatch: tasks sent from a phone run on the Mac as operator-agent runs. On a
// phone a Workloft message goes to the cloud as a task (`sendToMac`); on the Mac,
// with the switch on and an account signed in, a runner takes the next task every
// 8000 ms and reports its answer. The page's own parts (opening the task's chat,
// sending it) are handed in by the caller.
import { failureText } from "../platform/failure";
import { dispatchNext, dispatchSend, dispatchStatus, dispatchUpdate } from "./cloud";
import { env } from "./env";
import { accountEmail } from "./identity";

export const DISPATCH_KEY = "ts-dispatch";
export const DISPATCH_TICK_MS = 8000;
export const OUTPUT_LIMIT = 60_000;
export const STATUS_POLL_MS = 3000;
export const PHONE_WAIT_MS = 600_000;
const TOOL_FENCE = "```tessary-tool";

export const SWITCH_SIGNED_OUT = "accedi prima all'account: il Dispatch è legato a te";
export const PHONE_SIGNED_OUT =
  "Per comandare il tuo Mac: accedi all'account qui (⚙ → Account) e sul Mac, poi attiva il Dispatch nelle impostazioni dell'app Tessary sul Mac.";
export const PHONE_SEND_FAILED = "⚠ Invio al Mac non riuscito: controlla la connessione e riprova.";
export const PHONE_SENT = "🚀 Inviato al tuo Mac: in attesa che l'app Tessary lo prenda in carico…";
export const PHONE_RUNNING = "🚀 Il tuo Mac sta lavorando (cornice e cursore razzo attivi)…";
export const PHONE_NO_ANSWER =
  "\n\n⚠ Nessuna risposta dal Mac: verifica che l'app Tessary sia aperta, loggata e col Dispatch attivo (⚙ → Account).";

/** Whether a user-agent text is a phone's or a tablet's. */
export function isMobileAgent(userAgent: string): boolean {
  return /iPhone|iPad|Android/i.test(userAgent);
}

/** True when this front end runs on a phone; fixed for the run. */
export const IS_MOBILE: boolean = typeof navigator !== "undefined" && isMobileAgent(navigator.userAgent);

/** Whether the switch is stored on. */
export function dispatchOn(): boolean {
  return localStorage.getItem(DISPATCH_KEY) === "1";
}

/**
 * The switch was changed to `checked`: stores it; switched on while signed out it
 * is stored off and the result says so. Returns the state to show and the text
 * for the account form's error line, if any.
 */
export function dispatchSwitched(checked: boolean): { checked: boolean; error: string | null } {
  localStorage.setItem(DISPATCH_KEY, checked ? "1" : "0");
  if (checked && accountEmail() === null) {
    localStorage.setItem(DISPATCH_KEY, "0");
    return { checked: false, error: SWITCH_SIGNED_OUT };
  }
  return { checked, error: null };
}

interface Message {
  role: string;
  content: string;
}

/** What the Mac reports of a run: its last answer without a tool block, cut to 60000 units. */
export function dispatchOutput(messages: readonly Message[]): string {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === "assistant" && m.content.trim() !== "" && !m.content.includes(TOOL_FENCE)) {
      return m.content.slice(0, OUTPUT_LIMIT);
    }
  }
  return "Completato.";
}

/** What the runner needs of the page. */
export interface DispatchPage {
  /** Opens a new Workloft chat, shows that surface and returns the chat. */
  openTaskChat(): { messages: Message[] };
  /** Replaces the composer's text with `text` and sends it with auto-approval on. */
  sendTask(text: string): Promise<void>;
}

let dispatchBusy = false;

/** One tick of the runner: at most one task at a time, from asking to reporting. */
export async function runNextDispatch(page: DispatchPage): Promise<void> {
  if (IS_MOBILE || dispatchBusy || accountEmail() === null || !dispatchOn()) return;
  dispatchBusy = true;
  try {
    const task = await dispatchNext();
    if (task === null) return;
    try {
      const chat = page.openTaskChat();
      await page.sendTask(task.task);
      await dispatchUpdate(task.id, dispatchOutput(chat.messages), "done");
    } catch (error) {
      await dispatchUpdate(task.id, `ERRORE sul Mac: ${failureText(error)}`, "error");
    }
  } finally {
    dispatchBusy = false;
  }
}

/** Starts the runner's timer; it lasts as long as the page. */
export function startDispatchRunner(page: DispatchPage): void {
  setInterval(() => void runNextDispatch(page).catch(() => undefined), DISPATCH_TICK_MS);
}

/**
 * The phone's stage for a Workloft message: sends it as a task and follows it
 * for up to 600 s. Each new text becomes the placeholder's content and is shown
 * with `show`.
 */
export async function sendToMac(placeholder: Message, text: string, show: (content: string) => void): Promise<void> {
  const say = (content: string) => {
    placeholder.content = content;
    show(content);
  };
  if (accountEmail() === null) return say(PHONE_SIGNED_OUT);
  const id = await dispatchSend(text);
  if (id === null) return say(PHONE_SEND_FAILED);
  say(PHONE_SENT);
  const deadline = env.now() + PHONE_WAIT_MS;
  while (env.now() < deadline) {
    await env.sleep(STATUS_POLL_MS);
    const progress = await dispatchStatus(id);
    if (progress === null) continue;
    if (progress.status === "running") say(PHONE_RUNNING);
    else if (progress.status === "done" || progress.status === "error") return say(progress.output || "Fatto.");
  }
  say(placeholder.content + PHONE_NO_ANSWER);
}
