// The shapes the agent runtime reads and writes. They are structural on purpose:
// the conversation's own Chat and ChatMessage records satisfy them.

/** One message of a chat as the agent runtime reads and writes it. */
export interface AgentMessage {
  role: "user" | "assistant" | "system";
  content: string;
}

/** The parts of a chat an agent run needs. */
export interface AgentChat {
  id: string;
  surface: string;
  messages: AgentMessage[];
}
