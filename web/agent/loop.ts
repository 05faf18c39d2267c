// The agent turn loop: model turns and tool calls for the two agent surfaces,
// with the one-time consent, the stop control and the overlay windows.

import { listen } from "../platform/event";
import { callCommand } from "../platform/commands";
import { connectorsDoc } from "./connectors";
import { askToolConsent, executeTool } from "./executor";
import { CODING_AGENT_PROMPT, CODING_PRIMING, OPERATOR_AGENT_PROMPT, OPERATOR_PRIMING } from "./prompts";
import { parseToolCall, READ_ONLY_TOOLS, toolResultContent } from "./protocol";
import type { AgentChat, AgentMessage, LoopPorts } from "./types";

export type { AgentChat, AgentMessage, LoopPorts };

/** Model turns per send; every pass counts, also a nudge or a refused consent. */
export const MAX_AGENT_TURNS = 12;

export const STOP_TEXT = "■ Fermato: controllo del Mac interrotto dall'utente.";
export const REMINDER =
  "\n\n(Promemoria Workloft: agisci TU con un blocco tessary-tool — hai accesso reale al Mac tramite gli strumenti.)";
export const NUDGE_MESSAGE =
  "⚙ sistema: FALSO. Hai accesso al Mac tramite gli strumenti (bash, applescript, screen_read...). Esegui ORA l'azione richiesta con un blocco tessary-tool, senza spiegazioni.";
export const CONSENT_REFUSED_MESSAGE =
  "⚙ sistema: l'utente NON ha concesso il controllo del Mac per questo compito. Rispondi senza usare strumenti.";

// A reply that claims the agent cannot reach the computer gets one nudge per run.
const NO_ACCESS = /non ho (l')?accesso|non posso (accedere|controllare)/i;

const PROTOCOL_PREFIX = "⚙ ";

export interface StopSignal {
  flag: boolean;
}

interface Run {
  stopSignal: StopSignal;
  showedOverlay: boolean;
}

/** The runs in progress in this page; the stop event reaches all of them. */
const runsInProgress = new Set<Run>();

/** Sets the stop flag of every run in progress; later runs are not affected. */
export function stopAllRuns(): void {
  for (const run of runsInProgress) run.stopSignal.flag = true;
}

/**
 * Listens for the stop button's event. REQUIRES: called once, by the main
 * window's page only.
 */
export async function listenForStop(): Promise<void> {
  await listen("cowork-stop", () => stopAllRuns());
}

async function setOverlay(show: boolean): Promise<void> {
  try {
    await callCommand("cowork_overlay", { show });
  } catch {
    // The run goes on without the frame; there is nothing the user could do.
  }
}

/** The request of one turn: system prompt, priming pair, then the chat without `current`. */
export function buildAgentRequest(chat: AgentChat, current: AgentMessage): AgentMessage[] {
  const coding = chat.surface === "quillan";
  const history = chat.messages.filter((m) => m !== current);
  for (let i = history.length - 1; i >= 0; i--) {
    const m = history[i]!;
    if (m.role === "user" && !m.content.startsWith(PROTOCOL_PREFIX)) {
      history[i] = { role: m.role, content: m.content + REMINDER };
      break;
    }
  }
  const prompt = coding ? CODING_AGENT_PROMPT : OPERATOR_AGENT_PROMPT;
  return [
    { role: "system", content: prompt + connectorsDoc() },
    ...(coding ? CODING_PRIMING : OPERATOR_PRIMING),
    ...history,
  ];
}

/**
 * Answers the last user message of `chat` with the agent of its surface.
 * REQUIRES: `placeholder` is the empty assistant message the send pipeline
 * pushed last into `chat.messages`. While the run is in progress the reply
 * being written is always the chat's last message; a failure of the model call
 * (or of the consent dialog) is passed on after the overlay step of the end, and
 * the caller writes it into that message. The model's turns, the live reply and
 * redraws go through `ports`.
 */
export async function runAgentLoop(
  chat: AgentChat,
  placeholder: AgentMessage,
  model: string,
  ports: LoopPorts,
  autoApprove = false,
): Promise<void> {
  const run: Run = { stopSignal: { flag: false }, showedOverlay: false };
  runsInProgress.add(run);
  let current = placeholder;
  let nudged = false;
  let toolStarted = false;

  const showOverlayOnce = async () => {
    if (toolStarted) return;
    toolStarted = true;
    if (chat.surface !== "workloft") return;
    run.showedOverlay = true;
    await setOverlay(true);
  };

  const push = (note: string) => {
    chat.messages.push({ role: "user", content: note });
    current = { role: "assistant", content: "" };
    chat.messages.push(current);
    if (ports.isShown(chat)) ports.redraw();
  };

  const stop = (reply: string) => {
    current.content = reply === "" ? STOP_TEXT : `${reply}\n\n${STOP_TEXT}`;
    ports.show(chat.id, current.content);
  };

  try {
    for (let turn = 0; turn < MAX_AGENT_TURNS; turn++) {
      if (run.stopSignal.flag) return stop(current.content);

      const messages = buildAgentRequest(chat, current);
      const reply = await ports.stream(chat.id, model, messages, (text) => {
        current.content = text;
        ports.show(chat.id, text);
      });
      current.content = reply;

      const call = parseToolCall(reply);
      if (!call) {
        if (nudged || !NO_ACCESS.test(reply)) return;
        nudged = true;
        push(NUDGE_MESSAGE);
        continue;
      }

      if (run.stopSignal.flag) return stop(reply);

      if (!autoApprove && !toolStarted && READ_ONLY_TOOLS.has(call.tool)) {
        if (!(await askToolConsent())) {
          push(CONSENT_REFUSED_MESSAGE);
          continue;
        }
      }

      const result = await executeTool(call, showOverlayOnce, autoApprove);
      push(toolResultContent(call, result));
    }
  } finally {
    runsInProgress.delete(run);
    if (![...runsInProgress].some((r) => r.showedOverlay)) await setOverlay(false);
  }
}
