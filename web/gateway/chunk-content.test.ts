import { describe, expect, it } from "vitest";
import { chunkContent, contentOf, scanContent } from "./chunk-content";

/** What the reader has to give for a chunk's JSON text: a parse and a lookup. */
function reference(text: string): string {
  try {
    return contentOf(JSON.parse(text));
  } catch {
    return "";
  }
}

/** The answer for the whole text, checked both ways: the scan alone may only abstain. */
function check(text: string): void {
  const scanned = scanContent(text, 0, text.length);
  if (scanned !== null) expect(scanned, `scan of ${JSON.stringify(text)}`).toBe(reference(text));
  expect(chunkContent(text, 0, text.length), JSON.stringify(text)).toBe(reference(text));
}

const ordinary = `{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,"choices":[{"index":0,"delta":{"content":"Ciao"},"logprobs":null,"finish_reason":null}],"usage":{"prompt_tokens":-1.5e+3,"ok":true,"none":false}}`;

const delta = (content: string) => `{"choices":[{"delta":{"content":${content}}}]}`;

describe("chunkContent", () => {
  it.each<[string, string, string]>([
    ["an ordinary chunk", ordinary, "Ciao"],
    ["escapes in the content", delta(String.raw`"a\nb\"c\\d\/e\t\u00e8\ud83d\ude42\b\f\r"`), "a\nb\"c\\d/e\tè🙂\b\f\r"],
    ["a lone surrogate escape", delta(String.raw`"\ud800x"`), "\ud800x"],
    ["characters outside ASCII as they stand", delta(`"città 🙂"`), "città 🙂"],
    ["space of every JSON kind", ` {\t"choices" :\r\n[ { "delta" : { "content" : "a" } } ] }`.trim(), "a"],
    ["the later of two content keys", `{"choices":[{"delta":{"content":"a","content":"b"}}]}`, "b"],
    ["a later content key that is not a string", `{"choices":[{"delta":{"content":"a","content":1}}]}`, ""],
    ["the later of two delta keys", `{"choices":[{"delta":{"content":"a"},"delta":{}}]}`, ""],
    ["the later of two choices keys", `{"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]}`, "b"],
    ["a later empty choices", `{"choices":[{"delta":{"content":"a"}}],"choices":[]}`, ""],
    ["only the first choice counts", `{"choices":[{"index":0},{"delta":{"content":"second"}}]}`, ""],
    ["the same keys elsewhere are not the content", `{"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"y":{"delta":{"content":"no"}}}]}`, ""],
    ["choices as an object with a key 0", `{"choices":{"0":{"delta":{"content":"zero"}}}}`, "zero"],
    ["a key spelled with an escape", `{"cho\\u0069ces":[{"delta":{"content":"esc"}}]}`, "esc"],
    ["a __proto__ key", `{"__proto__":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"delta":{"content":"yes"}}]}`, "yes"],
    ["nesting deeper than the scan follows", `{"a":${"[".repeat(200)}${"]".repeat(200)},"choices":[{"delta":{"content":"deep"}}]}`, "deep"],
    ["numbers at the edges of the grammar", `{"n":[0,-0,0.5,1E9,2e-3,1e400,-12.75E+01],"choices":[{"delta":{"content":"n"}}]}`, "n"],
    ...["null", "5", "true", "{}", "[]", '["x"]'].map((v): [string, string, string] => [`content ${v}`, delta(v), ""]),
    ...['"text"', "null", "3", "[]", "[1]", "[[]]", '[{"delta":"x"}]', '[{"delta":["x"]}]', '[{"delta":null}]'].map(
      (v): [string, string, string] => [`choices ${v}`, `{"choices":${v}}`, ""],
    ),
    ...[
      `{"choices":[{"delta":{"content":"a"}}],}`,
      `{"choices":[{"delta":{"content":"a"}},]}`,
      `{"choices" [{"delta":{"content":"a"}}]}`,
      `{'choices':[{"delta":{"content":"a"}}]}`,
      `{"choices":[{"delta":{"content":"a\tb"}}]}`,
      `{"choices":[{"delta":{"content":"a\u0001"}}]}`,
      String.raw`{"choices":[{"delta":{"content":"\x41"}}]}`,
      String.raw`{"choices":[{"delta":{"content":"\u12"}}]}`,
      String.raw`{"choices":[{"delta":{"content":"\u12g4"}}]}`,
      ...["01", "1.", ".5", "-", "+1", "1e", "1e+", "NaN", "Infinity", "tru", "nul", "True", "--1", "0x1"].map(
        (n) => `{"n":${n},"choices":[{"delta":{"content":"a"}}]}`,
      ),
      `{"choices":[{"delta":{"content":"a"}}]}{}`,
      `{"choices":[{"delta":{"content":"a"}}]} }`,
      `{"choices":[{"delta":{"content":"a"}}]`,
      `{"choices":[{"delta":{"content":"a"}}]}}`,
      `{"choices":[{"delta":{"content":"a"}}]\u00a0}`,
      `{"choices":[{"delta":{"content":"a}}]}`,
      `{`,
      `{}`,
      ``,
    ].map((text): [string, string, string] => [`not JSON or no content: ${text}`, text, ""]),
  ])("%s", (_name, text, expected) => {
    expect(chunkContent(text, 0, text.length)).toBe(expected);
    check(text);
  });

  it("follows the ordinary chunk itself, without the parser", () => {
    for (const text of [ordinary, delta(String.raw`"a\nb \u00e8"`), `{"choices":[]}`, `{}`])
      expect(scanContent(text, 0, text.length)).toBe(reference(text));
  });

  it("reads only its slice of a longer text", () => {
    const line = `data: ${ordinary}`;
    const text = `${line}\n\n${line}\r\n`;
    const start = 6;
    const end = line.length;
    expect(chunkContent(text, start, end)).toBe("Ciao");
    expect(chunkContent(text, line.length + 2 + start, 2 * line.length + 2)).toBe("Ciao");
    // however the slice is cut, what follows it in the text counts for nothing
    const whole = `${ordinary}${ordinary}`;
    for (let cut = 0; cut <= ordinary.length; cut++) {
      expect(chunkContent(whole, 0, cut), `end at ${cut}`).toBe(reference(ordinary.slice(0, cut)));
      expect(chunkContent(whole, cut, ordinary.length), `start at ${cut}`).toBe(reference(ordinary.slice(cut)));
    }
  });

  it("agrees with the parser on damaged chunks", () => {
    // A fixed pseudo-random sequence, so that a failure can be run again.
    let seed = 0x2f6b3a1;
    const random = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return (seed >>> 8) % n;
    };
    const alphabet = ['{', '}', '[', ']', ':', ',', '"', "\\", " ", "\t", "\n", "0", "1", "-", "+", ".", "e", "E", "u", "n", "t", "a", "è", "🙂", "\u0001"];
    const seeds = [ordinary, delta(String.raw`"x\n\u00e8\"y"`), `{"a":[1,2.5e3,true,false,null,{"b":"c"}],"choices":[{"delta":{"content":"z"}}]}`];
    for (let n = 0; n < 20_000; n++) {
      let text = seeds[n % seeds.length]!;
      for (let edits = 1 + random(3); edits > 0; edits--) {
        const at = random(text.length + 1);
        const char = alphabet[random(alphabet.length)]!;
        const kind = random(3);
        text = text.slice(0, at) + (kind === 2 ? "" : char) + text.slice(kind === 0 ? at : at + 1);
      }
      check(text);
    }
  });
});
