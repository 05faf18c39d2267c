// The attachment context of a message: small documents go in whole; large ones stay on
// the device, are indexed and searched with the question, and only their best excerpts
// go in, within a budget of characters. Lengths count UTF-16 code units.
import type { SearchHit } from "./rag-index";
import type { AttachmentDoc } from "./types";

/** A document with at most this many characters is sent whole. */
export const INLINE_LIMIT = 12000;
/** The limit on the inline blocks plus the excerpts' texts. */
export const EXCERPT_BUDGET = 9000;
/** Excerpts searched per large document. */
export const HITS_PER_DOC = 5;

export const NO_EXCERPT_NOTE =
  "--- NOTA ---\nIl documento è indicizzato sul dispositivo ma nessun segmento supera la soglia di pertinenza: " +
  "chiedi all'utente di riformulare o di indicare la sezione.";

export const EXPAND_PROMPT =
  "Elenca 6-10 parole chiave e sinonimi utili a cercare in un documento la risposta a questa domanda. " +
  "SOLO le parole separate da spazi, nessun commento.\n\nDomanda: ";

export interface AttachmentStats {
  files: number;
  localChars: number;
  sentChars: number;
  hits: number;
}

export interface AttachmentContext {
  context: string;
  stats: AttachmentStats;
}

/** The retrieval index as the budget uses it. */
export interface ContextIndex {
  isIndexed(name: string): boolean;
  indexDocument(name: string, text: string): Promise<number>;
  searchChunks(query: string, k: number, docName?: string): Promise<SearchHit[]>;
}

/** A chat-completion engine answering one whole (not streamed) request. */
export interface CompletionEngine {
  chat: {
    completions: {
      create(request: {
        messages: { role: "user"; content: string }[];
        temperature: number;
        max_tokens: number;
        stream?: false;
      }): Promise<{ choices?: { message?: { content?: string | null } }[] }>;
    };
  };
}

/** The local model as knowledge uses it. */
export interface LocalModel {
  hasWebGpu(): boolean;
  getLocalEngine(): Promise<CompletionEngine>;
}

/** The text of a whole reply; none counts as empty. */
export function replyText(reply: { choices?: { message?: { content?: string | null } }[] } | undefined): string {
  return reply?.choices?.[0]?.message?.content ?? "";
}

/**
 * The question widened with keywords from the local model when WebGPU is there; the
 * question alone without WebGPU, on any failure or with an empty reply.
 */
export async function expandQuery(question: string, model: LocalModel): Promise<string> {
  if (!model.hasWebGpu()) return question;
  try {
    const engine = await model.getLocalEngine();
    const reply = await engine.chat.completions.create({
      messages: [{ role: "user", content: EXPAND_PROMPT + question }],
      temperature: 0.2,
      max_tokens: 60,
      stream: false,
    });
    const keywords = replyText(reply).replace(/[\n,;]+/g, " ").trim();
    return keywords === "" ? question : `${question} ${keywords}`;
  } catch {
    return question;
  }
}

function inlineBlock(doc: AttachmentDoc): string {
  return `--- FILE: ${doc.name}${doc.truncated ? " (troncato)" : ""} ---\n${doc.content}`;
}

function excerptBlock(hit: SearchHit): string {
  return `--- ESTRATTO ${hit.name} · segmento ${hit.seq + 1} (ricerca locale sul dispositivo) ---\n${hit.text}`;
}

/**
 * The context text for `docs` and its counts. Inline documents are never cut; the
 * budget counts the inline blocks with their headers and joins, and each excerpt's text
 * without its header, and stops at the first excerpt that does not fit.
 */
export async function buildAttachmentContext(
  question: string,
  docs: readonly AttachmentDoc[],
  expand: boolean,
  index: ContextIndex,
  model: LocalModel,
): Promise<AttachmentContext> {
  const inline: string[] = [];
  const large: string[] = [];
  let localChars = 0;
  for (const doc of docs) {
    if (doc.content.length <= INLINE_LIMIT) {
      inline.push(inlineBlock(doc));
      continue;
    }
    localChars += doc.content.length;
    if (!index.isIndexed(doc.name)) await index.indexDocument(doc.name, doc.content);
    large.push(doc.name);
  }

  let hits: SearchHit[] = [];
  if (large.length > 0) {
    const query = expand ? await expandQuery(question, model) : question;
    for (const name of large) hits.push(...(await index.searchChunks(query, HITS_PER_DOC, name)));
    hits = hits.map((hit, order) => ({ hit, order })).sort((a, b) => b.hit.score - a.hit.score || a.order - b.order).map((h) => h.hit);
  }

  const blocks = inline.slice();
  let sentChars = inline.join("\n\n").length;
  let used = 0;
  for (const hit of hits) {
    if (sentChars + hit.text.length > EXCERPT_BUDGET) break;
    blocks.push(excerptBlock(hit));
    sentChars += hit.text.length;
    used++;
  }
  if (large.length > 0 && used === 0) blocks.push(NO_EXCERPT_NOTE);
  return {
    context: blocks.join("\n\n"),
    stats: { files: docs.length, localChars, sentChars, hits: used },
  };
}

/** The send's notice of what stayed on the device: thousands of characters, halves upward. */
export function edgeNotice(stats: AttachmentStats): string {
  const k = (n: number) => Math.round(n / 1000);
  return `Edge: ${k(stats.localChars)}k caratteri elaborati sul tuo dispositivo, ${k(stats.sentChars)}k inviati (${stats.hits} segmenti pertinenti).`;
}
