// @vitest-environment node
// Attachment intake on real PDF files made here by Debian's own producers: groff for text
// PDFs, ghostscript for a scan without a text layer, qpdf for a password-protected one.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { PiiMasker } from "../gateway/masker";
import { attachFiles, type IntakePorts, type PdfLib } from "./intake";

let dir: string;
const path = (name: string) => join(dir, name);

/** A text PDF of `pages` pages, page n reading "Pagina n di prova." plus `extra` on page 1. */
function textPdf(name: string, pages: number, extra = ""): void {
  const body = Array.from({ length: pages }, (_, i) => `Pagina ${i + 1} di prova.${i === 0 && extra ? `\n${extra}` : ""}`);
  writeFileSync(path(`${name}.roff`), body.join("\n.bp\n") + "\n");
  writeFileSync(path(name), execFileSync("groff", ["-Tpdf", path(`${name}.roff`)]));
}

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "tessary-intake-"));
  textPdf("61.pdf", 61);
  textPdf("60.pdf", 60);
  textPdf("dati.pdf", 1, "Scrivi a mario.rossi@example.it [...PDF troncato per finta]");
  copyFileSync(path("60.pdf"), path("Scheda.PDF"));
  copyFileSync(path("60.pdf"), path("senza-estensione"));
  execFileSync("convert", ["-size", "600x200", "xc:white", "-fill", "black", "-pointsize", "40",
    "-draw", "text 20,100 'Scansione fattura'", path("scan.jpg")]);
  // Ghostscript's own JPEG viewer program places the picture on a page: a PDF with an image only.
  const viewJpeg = execFileSync("sh", ["-c", "ls /usr/share/ghostscript/*/lib/viewjpeg.ps | head -n 1"]).toString().trim();
  execFileSync("gs", ["-q", `--permit-file-read=${path("scan.jpg")}`, "-sDEVICE=pdfwrite", "-o", path("scan.pdf"), viewJpeg,
    "-c", `(${path("scan.jpg")}) viewJPEG showpage`]);
  execFileSync("qpdf", ["--encrypt", "utente", "padrone", "256", "--", path("60.pdf"), path("protetto.pdf")]);
}, 60_000);

afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** The page's ports over this machine's files, with pdf.js's build for Node. */
function ports(answer: string | string[] | null) {
  const readFile = vi.fn(async (p: string) => {
    const size = statSync(p).size;
    return { path: p, name: p.split("/").pop()!, size, truncated: false, content: readFileSync(p).toString("utf8") };
  });
  const loadPdfLib = vi.fn(async () => (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfLib);
  const value: IntakePorts = {
    openDialog: async () => answer,
    readFile,
    readBinary: async (p) => readFileSync(p).toString("base64"),
    loadPdfLib,
  };
  return { ports: value, readFile, loadPdfLib };
}

const pages = (text: string) => text.split("\n\n");

describe("attachFiles with PDFs", { timeout: 30_000 }, () => {
  it("reads pages 1 to 60 of a 61-page PDF, then the marker", async () => {
    const [doc] = await attachFiles(null, ports(path("61.pdf")).ports);
    const parts = pages(doc!.content);
    expect(parts.length).toBe(61);
    expect(parts[0]).toBe("Pagina 1 di prova.");
    expect(parts[59]).toBe("Pagina 60 di prova.");
    expect(parts[60]).toBe("[...PDF troncato a 60 di 61 pagine...]");
    expect(doc).toMatchObject({ path: path("61.pdf"), name: "61.pdf", size: doc!.content.length, truncated: true });
    expect(Object.keys(doc!)).toEqual(["path", "name", "size", "truncated", "content"]);
  });

  it("reads a 60-page PDF whole, without marker; a .PDF name is read as PDF", async () => {
    const { ports: p, readFile } = ports([path("60.pdf"), path("Scheda.PDF")]);
    const docs = await attachFiles(null, p);
    for (const doc of docs) {
      expect(pages(doc.content).length).toBe(60);
      expect(doc.content.endsWith("Pagina 60 di prova.")).toBe(true);
      expect(doc.truncated).toBe(false);
    }
    expect(docs.map((d) => d.name)).toEqual(["60.pdf", "Scheda.PDF"]);
    expect(readFile).not.toHaveBeenCalled();
  });

  it("reads a PDF without the extension as text, through the native read", async () => {
    const { ports: p, readFile, loadPdfLib } = ports(path("senza-estensione"));
    const [doc] = await attachFiles(null, p);
    expect(readFile).toHaveBeenCalledWith(path("senza-estensione"));
    expect(loadPdfLib).not.toHaveBeenCalled();
    expect(doc!.content.startsWith("%PDF-")).toBe(true);
    expect(doc!.size).toBe(statSync(path("senza-estensione")).size);
  });

  it("gives a scan without a text layer an empty text of size 0", async () => {
    const [doc] = await attachFiles(null, ports(path("scan.pdf")).ports);
    expect(doc).toMatchObject({ name: "scan.pdf", size: 0, truncated: false, content: "" });
  });

  it("masks the content but counts and tests the unmasked text", async () => {
    const [doc] = await attachFiles(new PiiMasker(), ports(path("dati.pdf")).ports);
    const plain = "Pagina 1 di prova. Scrivi a mario.rossi@example.it [...PDF troncato per finta]";
    expect(doc!.content).toBe("Pagina 1 di prova. Scrivi a [EMAIL_1] [...PDF troncato per finta]");
    expect(doc!.size).toBe(plain.length);
    expect(doc!.truncated).toBe(true);
  });

  it("fails the whole pick with pdf.js's error for a password-protected PDF", async () => {
    const pick = attachFiles(null, ports([path("60.pdf"), path("protetto.pdf")]).ports);
    await expect(pick).rejects.toMatchObject({ name: "PasswordException" });
  });

  it("gives an empty list when the dialog is cancelled", async () => {
    expect(await attachFiles(null, ports(null).ports)).toEqual([]);
  });
});
