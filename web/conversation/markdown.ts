// Assistant replies: markdown to sanitised HTML, with a head on every code block.
import DOMPurify from "dompurify";
import { marked } from "marked";

marked.setOptions({ gfm: true, breaks: true });

const PREVIEW_LANGUAGES = new Set(["html", "svg", "xml"]);
const COPIED_MS = 1500;

/** Markdown to HTML (GFM, single line feeds as breaks), then sanitised. */
export function renderMarkdownHtml(text: string): string {
  const html = marked.parse(text, { async: false });
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, svg: true, svgFilters: true },
    ADD_ATTR: ["target"],
  });
}

/** Fills `element` with the rendered text; links open outside, code blocks get a head. */
export function renderMarkdownInto(element: HTMLElement, text: string): void {
  element.innerHTML = renderMarkdownHtml(text);
  for (const a of element.querySelectorAll("a")) {
    a.setAttribute("target", "_blank");
    a.setAttribute("rel", "noopener");
  }
  for (const pre of element.querySelectorAll("pre")) {
    if (!pre.querySelector(".code-head")) pre.prepend(codeHead(pre));
  }
}

function codeLanguage(code: Element | null): string {
  if (!code) return "";
  for (const cls of code.classList) {
    if (cls.startsWith("language-")) return cls.slice("language-".length);
  }
  return "";
}

function codeHead(pre: HTMLPreElement): HTMLElement {
  const code = pre.querySelector("code");
  const language = codeLanguage(code);
  const head = document.createElement("div");
  head.className = "code-head";
  const label = document.createElement("span");
  label.textContent = language || "codice";
  head.append(label);
  if (PREVIEW_LANGUAGES.has(language)) {
    const preview = document.createElement("button");
    preview.type = "button";
    preview.textContent = "Anteprima";
    preview.addEventListener("click", () => openArtifactPreview(code?.textContent ?? "", language));
    head.append(preview);
  }
  const copy = document.createElement("button");
  copy.type = "button";
  copy.textContent = "Copia";
  copy.addEventListener("click", () => {
    navigator.clipboard?.writeText(code?.textContent ?? "").catch(() => {});
    copy.textContent = "Copiato ✓";
    setTimeout(() => (copy.textContent = "Copia"), COPIED_MS);
  });
  head.append(copy);
  return head;
}

function previewDialog(): { dialog: HTMLDialogElement; frame: HTMLIFrameElement } {
  let dialog = document.getElementById("ts-artifact") as HTMLDialogElement | null;
  if (!dialog) {
    dialog = document.createElement("dialog");
    dialog.id = "ts-artifact";
    const head = document.createElement("div");
    head.className = "art-head";
    const title = document.createElement("b");
    title.textContent = "Anteprima";
    const close = document.createElement("button");
    close.className = "art-close";
    close.type = "button";
    close.textContent = "Chiudi";
    close.addEventListener("click", () => dialog?.close());
    head.append(title, close);
    const frame = document.createElement("iframe");
    frame.className = "art-frame";
    // Scripts only: no same origin, forms, pop-ups or top navigation; the page's
    // security policy still applies to the frame's document.
    frame.setAttribute("sandbox", "allow-scripts");
    frame.title = "Anteprima artifact";
    dialog.append(head, frame);
    document.body.append(dialog);
  }
  return { dialog, frame: dialog.querySelector("iframe.art-frame") as HTMLIFrameElement };
}

/** Shows `code` in the sandboxed preview dialog. */
export function openArtifactPreview(code: string, language: string): void {
  const { dialog, frame } = previewDialog();
  frame.srcdoc =
    language === "svg"
      ? `<!doctype html><body style="margin:0;display:grid;place-items:center;height:100vh;background:#fff">${code}</body>`
      : code;
  if (!dialog.open) dialog.showModal();
}
