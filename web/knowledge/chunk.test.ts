import { describe, expect, it } from "vitest";
import { chunkText, splitParagraphs } from "./chunk";

/** A text of `n` letters without white space, pseudo-random so every window is unique. */
function solid(n: number, seed = 1): string {
  let s = "";
  let x = seed * 2654435761;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    s += String.fromCharCode(97 + ((x >>> 16) % 26));
  }
  return s;
}

describe("chunkText", () => {
  it("cuts a long paragraph into windows of 1400 that start 1220 apart", () => {
    const text = solid(10_000);
    const chunks = chunkText(text, 1400, 180);
    const starts = [0, 1220, 2440, 3660, 4880, 6100, 7320, 8540];
    expect(chunks.map((c) => text.indexOf(c))).toEqual(starts);
    expect(chunks.map((c) => c.length)).toEqual([1400, 1400, 1400, 1400, 1400, 1400, 1400, 1460]);
  });

  it.each([
    ["LF", "\n\n"],
    ["CRLF", "\r\n\r\n"],
    ["CR before a run of LF", "\r\n\n"],
  ])("starts a new chunk with the last 180 characters when a paragraph does not fit (%s)", (_, sep) => {
    const first = solid(1300);
    const second = solid(200, 3);
    const chunks = chunkText(first + sep + second, 1400, 180);
    expect(chunks).toEqual([first, `${first.slice(-180)}\n\n${second}`]);
    expect(chunks[1]!.length).toBe(382);
  });

  it("joins paragraphs that fit with a blank line, whatever separated them", () => {
    const [a, b, c] = [solid(100), solid(200, 1), solid(300, 2)];
    expect(chunkText(`${a}\n\n\n${b}\r\n\r\n\r\n${c}`, 1400, 180)).toEqual([`${a}\n\n${b}\n\n${c}`]);
  });

  it("keeps a single line break inside its paragraph", () => {
    const text = `${solid(900)}\n${solid(900, 5)}`;
    expect(chunkText(text, 1400, 180)).toEqual([text]);
  });

  it("keeps a first paragraph of 2000 characters whole", () => {
    const para = solid(2000);
    expect(chunkText(para, 1400, 180)).toEqual([para]);
  });

  it.each([
    ["40 characters", solid(40), []],
    ["41 characters", solid(41), [solid(41)]],
    ["white space only", " \n\n \r\n\r\n ", []],
  ])("drops chunks of 40 characters or fewer: %s", (_, text, chunks) => {
    expect(chunkText(text, 1400, 180)).toEqual(chunks);
  });

  it("trims what it emits but carries the untrimmed tail", () => {
    const first = `${solid(1250)}   `;
    const chunks = chunkText(`${first}\n\n${solid(300, 4)}`, 1400, 180);
    expect(chunks[0]).toBe(first.trim());
    expect(chunks[1]!.startsWith(first.slice(-180).trimStart())).toBe(true);
  });
});

describe("splitParagraphs", () => {
  it("splits exactly where the separator expression matches", () => {
    const separator = /\r?\n{2,}|(?:\r\n){2,}/;
    const alphabet = ["a", "\r", "\n", "\r\n", " "];
    let x = 7;
    for (let round = 0; round < 3000; round++) {
      let text = "";
      const length = round % 12;
      for (let i = 0; i < length; i++) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        text += alphabet[(x >>> 16) % alphabet.length];
      }
      expect(splitParagraphs(text), JSON.stringify(text)).toEqual(text.split(separator));
    }
  });
});
