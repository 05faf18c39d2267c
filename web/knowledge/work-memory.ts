// The work memory: the user's corrections of earlier answers, kept in the "work-memory"
// archive (the last 400; the list in memory keeps every entry of the run). The send
// pipeline recognises a correction by how the message begins and records it here.
import { WORK_MEMORY, type ArchiveStore } from "./archive";
import type { WorkMemoryEntry } from "./types";

/** Entries the archive keeps, the newest. */
export const WORK_MEMORY_KEPT = 400;
/** Characters kept of each of an entry's texts. */
export const ENTRY_FIELD_CHARS = 2000;

/**
 * How a correction begins: "no" then a comma, full stop or white space, or one of nine
 * openings; case ignored, accented capitals included.
 */
export const CORRECTION_PATTERN =
  /^(no[,.\s]|non è|sbagliat|errat|falso|correggi|veramente no|in realtà|ti sei sbagliat|non intendevo)/iu;

/** Whether a message corrects the previous answer. */
export function isCorrection(text: string): boolean {
  return CORRECTION_PATTERN.test(text.trim());
}

interface Message {
  role: string;
  content: string;
}

function lastOf(messages: readonly Message[], test: (m: Message) => boolean): Message | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (test(messages[i]!)) return messages[i];
  return undefined;
}

/**
 * The entry to record when `text` (trimmed) corrects the chat's previous answer: the
 * last user message that is not a tool result and the last answer with content, as
 * stored, each cut to 2000 characters; null when the text is no correction or the chat
 * has no such pair yet.
 */
export function correctionEntry(
  messages: readonly Message[],
  text: string,
  model: string,
): Omit<WorkMemoryEntry, "ts"> | null {
  if (!isCorrection(text)) return null;
  const answer = lastOf(messages, (m) => m.role === "assistant" && m.content.trim() !== "");
  const question = lastOf(messages, (m) => m.role === "user" && !m.content.startsWith("⚙ "));
  if (!answer || !question) return null;
  return {
    prompt: question.content.slice(0, ENTRY_FIELD_CHARS),
    wrong: answer.content.slice(0, ENTRY_FIELD_CHARS),
    correction: text.slice(0, ENTRY_FIELD_CHARS),
    model,
  };
}

export class WorkMemory {
  entries: WorkMemoryEntry[] = [];
  private loading: Promise<WorkMemoryEntry[]> | undefined;
  private loaded = false;
  /** The archive could not be read: it is not written over by a list that lacks its entries. */
  private archiveUnread = false;

  constructor(private readonly store: ArchiveStore) {}

  /** The list, read from the archive at the first call of the run; callers share that read. */
  load(): Promise<WorkMemoryEntry[]> {
    this.loading ??= this.readArchive();
    return this.loading;
  }

  private async readArchive(): Promise<WorkMemoryEntry[]> {
    let text: string;
    try {
      text = await this.store.load(WORK_MEMORY);
    } catch {
      this.archiveUnread = true;
      this.loaded = true;
      return this.entries;
    }
    try {
      const parsed: unknown = text === "" ? [] : JSON.parse(text);
      if (!Array.isArray(parsed)) throw new Error("not an array");
      this.entries = parsed as WorkMemoryEntry[];
    } catch {
      // A damaged archive counts as empty; the next save writes the list over it.
    }
    this.loaded = true;
    return this.entries;
  }

  /** Writes the last 400 entries; a failure is ignored, the list in memory stays whole. */
  async save(): Promise<void> {
    if (!this.loaded || this.archiveUnread) return;
    try {
      await this.store.save(WORK_MEMORY, JSON.stringify(this.entries.slice(-WORK_MEMORY_KEPT)));
    } catch {
      // The next save writes the whole list again.
    }
  }

  /** Appends the entry stamped with `now` and saves. */
  async record(entry: Omit<WorkMemoryEntry, "ts" | "distilled">, now: number = Date.now()): Promise<void> {
    await this.load();
    this.entries.push({ ...entry, ts: now });
    await this.save();
  }

  /** The entries not yet distilled, oldest first. */
  async pending(): Promise<WorkMemoryEntry[]> {
    await this.load();
    return this.entries.filter((e) => e.distilled !== true);
  }

  /** Marks the entries with these stamps distilled, then saves. */
  async markDistilled(stamps: readonly number[]): Promise<void> {
    await this.load();
    const marked = new Set(stamps);
    for (const entry of this.entries) if (marked.has(entry.ts)) entry.distilled = true;
    await this.save();
  }
}
