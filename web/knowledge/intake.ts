// Attachment intake: the files the user picks become AttachmentDoc records. A PDF is
// read as bytes and its text extracted on the device by pdf.js (at most 60 pages); any
// other file is read as text by the native side. Contents are masked when a masker is
// given, while `size` and `truncated` keep their unmasked values. Files are read one
// after another, and any failure fails the whole pick.
import type { AttachmentDoc } from "./types";

export const DIALOG_TITLE = "Porta nel tuo Workloft";
export const MAX_PDF_PAGES = 60;
const TRUNCATION_MARK = "[...PDF troncato";

/** What intake needs of pdf.js: a document from bytes, its pages, their text items. */
export interface PdfTextItem {
  str?: string;
}
export interface PdfPage {
  getTextContent(): Promise<{ items: readonly PdfTextItem[] | readonly object[] }>;
  /** The same items in parts, as a stream. */
  streamTextContent?(): ReadableStream<{ items: readonly PdfTextItem[] | readonly object[] }>;
}
export interface PdfDocument {
  numPages: number;
  getPage(n: number): Promise<PdfPage>;
}
export interface PdfLib {
  getDocument(source: { data: Uint8Array; isEvalSupported?: boolean }): {
    promise: Promise<PdfDocument>;
    destroy(): Promise<void>;
  };
}

export interface IntakePorts {
  /** The file-open dialog: one path, several, or null when cancelled. */
  openDialog(options: { multiple: boolean; title: string }): Promise<string | string[] | null>;
  /** The native text read of a file. */
  readFile(path: string): Promise<AttachmentDoc>;
  /** The file's bytes as standard base64 text. */
  readBinary(path: string): Promise<string>;
  /** pdf.js with its worker set up; loaded on the first call. */
  loadPdfLib(): Promise<PdfLib>;
}

export interface Masker {
  mask(text: string): string;
}

/** Decodes standard base64 text into bytes. */
export function decodeBase64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array }).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The text items of a page, in order: the parts of its text stream read one by one, which
 * is what getTextContent gathers too, but without iterating the stream with for-await,
 * which WebKitGTK's streams do not offer.
 */
async function pageItems(page: PdfPage): Promise<readonly PdfTextItem[]> {
  if (typeof page.streamTextContent !== "function") return (await page.getTextContent()).items as PdfTextItem[];
  const reader = page.streamTextContent().getReader();
  const items: PdfTextItem[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return items;
    for (const item of value.items) items.push(item as PdfTextItem);
  }
}

/** The marker that ends the text of a PDF cut at `read` of `total` pages. */
export function truncationMarker(read: number, total: number): string {
  return `${TRUNCATION_MARK} a ${read} di ${total} pagine...]`;
}

/**
 * The text of the PDF at `path`: the items of each page joined by single spaces, pages
 * followed by a blank line, at most 60 pages and then the truncation marker, trimmed.
 * Rejects with pdf.js's error for a file it cannot open (not a PDF, a password).
 */
export async function extractPdfText(path: string, ports: IntakePorts): Promise<string> {
  const bytes = decodeBase64(await ports.readBinary(path));
  const lib = await ports.loadPdfLib();
  const task = lib.getDocument({ data: bytes, isEvalSupported: false });
  try {
    const doc = await task.promise;
    const last = Math.min(doc.numPages, MAX_PDF_PAGES);
    let text = "";
    for (let n = 1; n <= last; n++) {
      const page = await doc.getPage(n);
      const items = await pageItems(page);
      text += items.map((item) => item.str ?? "").join(" ") + "\n\n";
    }
    if (doc.numPages > MAX_PDF_PAGES) text += truncationMarker(last, doc.numPages);
    return text.trim();
  } finally {
    // Frees the document in pdf.js's worker; the text is already taken.
    await task.destroy().catch(() => undefined);
  }
}

function baseName(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? path : path.slice(slash + 1);
}

async function readOne(path: string, masker: Masker | null, ports: IntakePorts): Promise<AttachmentDoc> {
  let doc: AttachmentDoc;
  if (path.toLowerCase().endsWith(".pdf")) {
    const content = await extractPdfText(path, ports);
    doc = { path, name: baseName(path), size: content.length, truncated: content.includes(TRUNCATION_MARK), content };
  } else {
    doc = await ports.readFile(path);
  }
  return masker ? { ...doc, content: masker.mask(doc.content) } : doc;
}

/**
 * Asks for files and reads them, in the dialog's order. A cancelled dialog gives an
 * empty list; a file that cannot be read fails the whole pick, with its error.
 */
export async function attachFiles(masker: Masker | null, ports: IntakePorts): Promise<AttachmentDoc[]> {
  const answer = await ports.openDialog({ multiple: true, title: DIALOG_TITLE });
  if (answer === null || answer === undefined) return [];
  const paths = Array.isArray(answer) ? answer : [answer];
  const docs: AttachmentDoc[] = [];
  for (const path of paths) docs.push(await readOne(path, masker, ports));
  return docs;
}
