// The shapes the agent runtime reads and writes. They are structural on purpose:
// the conversation's own Chat records satisfy them.
import type { ChatMessage } from "../gateway/backend";

/** One message of a chat as the agent runtime reads and writes it. */
export type AgentMessage = ChatMessage;

/** The parts of a chat an agent run needs. */
export interface AgentChat {
  id: string;
  surface: string;
  messages: AgentMessage[];
}

/**
 * What a run needs of the page around it, given by the send pipeline: the
 * agent runtime itself draws nothing and keeps no chats.
 */
export interface LoopPorts {
  /**
   * One model turn of `chatId`: resolves with the whole reply; `onText` gets
   * the text so far after every piece. Retries are the port's own business.
   */
  stream(chatId: string, model: string, messages: AgentMessage[], onText: (text: string) => void): Promise<string>;
  /** Shows `text` as the live reply of the chat `chatId`, when that chat is on screen. */
  show(chatId: string, text: string): void;
  /** Redraws the whole view from the chat on screen. */
  redraw(): void;
  /** Whether `chat` is the chat on screen. */
  isShown(chat: AgentChat): boolean;
}
