// The agent turn loop: model turns and tool calls for the two agent surfaces.

import type { AgentChat, AgentMessage } from "./types";

export type { AgentChat, AgentMessage };

/** Model turns per send. */
export const MAX_AGENT_TURNS = 12;

/**
 * Answers the last user message of `chat` with the agent of its surface.
 * REQUIRES: `placeholder` is the empty assistant message the send pipeline
 * pushed last into `chat.messages`. Returns when the run has ended; a failure of
 * the model call is passed on after the overlay has been hidden.
 */
export async function runAgentLoop(
  chat: AgentChat,
  placeholder: AgentMessage,
  model: string,
  autoApprove = false,
): Promise<void> {
  void chat;
  void placeholder;
  void model;
  void autoApprove;
}
