// The tool executor: one ToolCall in, one result text for the model out. Tools
// that change something or reach outside are confirmed by the user first.

import { ask } from "../platform/dialog";
import { callCommand, callCommandAsWritten } from "../platform/commands";
import { failureText } from "../platform/failure";
import { openUrl } from "../platform/opener";
import { runConnector } from "./connectors";
import { toolArg, type ToolCall } from "./protocol";

export const DIALOG_TITLE = "Tessary Workloft";
export const REFUSED = "RIFIUTATO dall'utente";
const BODY_SHOWN = 300;

const METHOD_NOT_TEXT = 'ERRORE: connettore: l\'argomento "method" deve essere un testo';

/**
 * The first `units` UTF-16 code units of `text`, one fewer when the cut would
 * split a surrogate pair: half a pair is not valid text for the native dialog.
 */
export function headUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  const last = text.charCodeAt(units - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? units - 1 : units);
}

/** An argument as the confirmation shows it: text as is, nothing for absent, JSON otherwise. */
function shown(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

async function confirmed(message: string, autoApprove: boolean): Promise<boolean> {
  if (autoApprove) return true;
  return (await ask(message, { title: DIALOG_TITLE, kind: "warning" })) === true;
}

function namedArgs(call: ToolCall): Record<string, unknown> {
  return Array.isArray(call.args) ? {} : call.args;
}

async function run(call: ToolCall, beforeRun: () => Promise<void> | void, autoApprove: boolean): Promise<string> {
  const arg = (name: string) => toolArg(call, name);
  switch (call.tool) {
    case "read_file":
      await beforeRun();
      return callCommandAsWritten("cowork_read", { path: arg("path") });
    case "list_dir": {
      const path = arg("path");
      await beforeRun();
      return callCommandAsWritten("cowork_list", { path: path === undefined || path === "" ? "." : path });
    }
    case "write_file": {
      const given = arg("content");
      const content = given === undefined ? "" : given;
      const length = typeof content === "string" ? content.length : shown(content).length;
      const message = `Scrivo il file?\n\n${shown(arg("path"))}\n(${length} caratteri)`;
      if (!(await confirmed(message, autoApprove))) return REFUSED;
      await beforeRun();
      return callCommandAsWritten("cowork_write", { path: arg("path"), content });
    }
    case "bash":
      if (!(await confirmed(`Eseguo questo comando?\n\n${shown(arg("command"))}`, autoApprove))) return REFUSED;
      await beforeRun();
      return callCommandAsWritten("cowork_bash", { command: arg("command") });
    case "applescript":
      if (!(await confirmed(`Eseguo questo AppleScript (mouse/tastiera/app)?\n\n${shown(arg("script"))}`, autoApprove))) {
        return REFUSED;
      }
      await beforeRun();
      return callCommandAsWritten("cowork_applescript", { script: arg("script") });
    case "connector": {
      // The dialog shows the method that would be sent, so one that is not text
      // is refused before anything is asked.
      const given = arg("method");
      if (given !== undefined && typeof given !== "string") return METHOD_NOT_TEXT;
      const method = (given ?? "").toUpperCase() || "GET";
      const path = shown(arg("path")) || "/";
      const body = shown(arg("body"));
      let message = `Chiamo il connettore "${shown(arg("name"))}"?\n\n${method} ${path}`;
      if (body !== "") message += `\n${headUnits(body, BODY_SHOWN)}`;
      if (!(await confirmed(message, autoApprove))) return REFUSED;
      await beforeRun();
      return runConnector(namedArgs(call));
    }
    case "screen_read":
      await beforeRun();
      return callCommand("cowork_screen_read");
    case "open_url": {
      const url = arg("url");
      if (typeof url !== "string" || !(url.startsWith("http://") || url.startsWith("https://"))) {
        return "ERRORE: url non valido";
      }
      await beforeRun();
      await openUrl(url);
      return `aperto ${url}`;
    }
    default:
      return `ERRORE: strumento sconosciuto "${call.tool}"`;
  }
}

/**
 * Runs `call` and returns its result text; never fails. `beforeRun` is awaited
 * at most once, right before the tool's real effect begins, and not at all when
 * the call is refused. With `autoApprove` every confirmation counts as yes.
 */
export async function executeTool(
  call: ToolCall,
  beforeRun?: () => Promise<void> | void,
  autoApprove = false,
): Promise<string> {
  let ran = false;
  const once = async () => {
    if (ran) return;
    ran = true;
    await beforeRun?.();
  };
  try {
    return await run(call, once, autoApprove);
  } catch (error) {
    return `ERRORE: ${failureText(error)}`;
  }
}

/** The one-time question before the first read-only tool of a task; true for Yes. */
export async function askToolConsent(): Promise<boolean> {
  const message =
    "Tessary Workloft vuole usare gli strumenti sul tuo Mac per questo compito (lettura schermo/file o apertura link)." +
    "\n\nGli concedi il controllo?";
  return (await ask(message, { title: DIALOG_TITLE, kind: "info" })) === true;
}
