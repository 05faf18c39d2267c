// @vitest-environment jsdom
// The sanitiser needs a standards-faithful DOM parser; happy-dom drops <pre> and keeps javascript: links.
import { afterEach, describe, expect, it, vi } from "vitest";
import { openArtifactPreview, renderMarkdownHtml, renderMarkdownInto } from "./markdown";
import { polyfillDialogs } from "./page-fixture";

polyfillDialogs();

function rendered(text: string): HTMLElement {
  const el = document.createElement("div");
  renderMarkdownInto(el, text);
  return el;
}

function heads(el: HTMLElement): string[][] {
  return [...el.querySelectorAll("pre")].map((pre) =>
    [...pre.querySelector(".code-head")!.children].map((c) => c.textContent ?? ""),
  );
}

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("renderMarkdownHtml", () => {
  it("renders GFM with single line feeds as breaks", () => {
    const html = renderMarkdownHtml("riga uno\nriga due\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~no~~");
    expect(html).toContain("riga uno<br>riga due");
    expect(html).toContain("<table>");
    expect(html).toContain("<del>no</del>");
  });

  it.each([
    ["a script element", "<script>alert(1)</script>ok", /<script/i],
    ["an event-handler attribute", '<img src="x.png" onerror="alert(1)">', /onerror/i],
    ["a javascript: link", "[clic](javascript:alert(1))", /javascript:/i],
    ["an inline javascript: href", '<a href="javascript:alert(1)">x</a>', /javascript:/i],
    ["an svg handler", '<svg><circle r="4" onload="alert(1)"/></svg>', /onload/i],
    ["an iframe", '<iframe src="https://example.com"></iframe>', /<iframe/i],
  ])("removes %s", (_, text, bad) => {
    expect(renderMarkdownHtml(text)).not.toMatch(bad);
  });

  it("keeps svg, svg filters and the target attribute", () => {
    const html = renderMarkdownHtml(
      '<svg><filter id="f"><feGaussianBlur stdDeviation="2"/></filter><rect width="4" height="4"/></svg> <a href="https://x.it" target="_self">x</a>',
    );
    expect(html).toMatch(/<svg>/);
    expect(html).toMatch(/<fegaussianblur|<feGaussianBlur/);
    expect(html).toContain('target="_self"');
  });
});

describe("renderMarkdownInto", () => {
  it("makes every link open outside the page", () => {
    const el = rendered("[uno](https://a.it) e <a href='mailto:x@y.it' target='_self'>due</a>");
    const links = [...el.querySelectorAll("a")].map((a) => [a.getAttribute("target"), a.getAttribute("rel")]);
    expect(links).toEqual([
      ["_blank", "noopener"],
      ["_blank", "noopener"],
    ]);
  });

  it.each([
    ["```html\n<b>x</b>\n```", ["html", "Anteprima", "Copia"]],
    ["```svg\n<svg/>\n```", ["svg", "Anteprima", "Copia"]],
    ["```xml\n<a/>\n```", ["xml", "Anteprima", "Copia"]],
    ["```HTML\n<b>x</b>\n```", ["HTML", "Copia"]],
    ["```xhtml\n<b>x</b>\n```", ["xhtml", "Copia"]],
    ["```ts\nlet a = 1;\n```", ["ts", "Copia"]],
    ["```\nplain\n```", ["codice", "Copia"]],
    ["    indented", ["codice", "Copia"]],
  ])("code block %j gets the head %j", (text, head) => {
    expect(heads(rendered(text))).toEqual([head]);
  });

  it("gives a block one head even when drawn again", () => {
    const el = rendered("```js\nx\n```");
    const pre = el.querySelector("pre")!;
    el.replaceChildren(pre);
    renderMarkdownInto(el, el.innerHTML);
    expect(el.querySelectorAll(".code-head")).toHaveLength(1);
  });

  it("copies the code and reads Copiato ✓ for 1500 ms", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    try {
      const el = rendered("```py\nprint(1)\n```");
      const copy = [...el.querySelectorAll(".code-head button")].find((b) => b.textContent === "Copia") as HTMLElement;
      copy.click();
      expect(writeText).toHaveBeenCalledWith("print(1)\n");
      expect(copy.textContent).toBe("Copiato ✓");
      vi.advanceTimersByTime(1499);
      expect(copy.textContent).toBe("Copiato ✓");
      vi.advanceTimersByTime(1);
      expect(copy.textContent).toBe("Copia");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("openArtifactPreview", () => {
  it("shows html as it is and svg centred on white, in one sandboxed frame", () => {
    openArtifactPreview("<p onclick='x()'>ciao</p>", "html");
    const dialog = document.getElementById("ts-artifact") as HTMLDialogElement;
    const frame = dialog.querySelector("iframe.art-frame") as HTMLIFrameElement;
    expect(dialog.open).toBe(true);
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.title).toBe("Anteprima artifact");
    expect(frame.getAttribute("srcdoc")).toBe("<p onclick='x()'>ciao</p>");

    (dialog.querySelector(".art-close") as HTMLElement).click();
    expect(dialog.open).toBe(false);
    openArtifactPreview("<svg/>", "svg");
    expect(document.querySelectorAll("#ts-artifact")).toHaveLength(1);
    expect(frame.getAttribute("srcdoc")).toBe(
      '<!doctype html><body style="margin:0;display:grid;place-items:center;height:100vh;background:#fff"><svg/></body>',
    );
  });
});
