import { describe, expect, it } from "vitest";
import { chunkContent, contentOf, scanContent, utf8 } from "./chunk-content";

const encoder = new TextEncoder();
const bytesOf = (text: string) => encoder.encode(text);

/** What the reader has to give for a chunk's bytes: decoding, a parse and a lookup. */
function reference(bytes: Uint8Array): string {
  try {
    return contentOf(JSON.parse(utf8.decode(bytes)));
  } catch {
    return "";
  }
}

/** The answer for all the bytes, checked both ways: the scan alone may only abstain. */
function check(bytes: Uint8Array): void {
  const expected = reference(bytes);
  const scanned = scanContent(bytes, 0, bytes.length);
  if (scanned !== null) expect(scanned, `scan of ${bytes.join(",")}`).toBe(expected);
  expect(chunkContent(bytes, 0, bytes.length), bytes.join(",")).toBe(expected);
}

/** The content of the whole text. */
const contentText = (text: string) => chunkContent(bytesOf(text), 0, bytesOf(text).length);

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
    expect(contentText(text)).toBe(expected);
    check(bytesOf(text));
  });

  it("follows the ordinary chunk itself, without the parser", () => {
    const long = delta(JSON.stringify("città 🙂\n".repeat(2000)));
    for (const text of [ordinary, delta(String.raw`"a\nb \u00e8 città 🙂"`), long, `{"choices":[]}`, `{}`])
      expect(scanContent(bytesOf(text), 0, bytesOf(text).length)).toBe(reference(bytesOf(text)));
  });

  it.each([
    ["two bytes", [0xc3, 0xa8]],
    ["the ends of each length", [0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xef, 0xbf, 0xbf, 0xf0, 0x90, 0x80, 0x80, 0xf4, 0x8f, 0xbf, 0xbf]],
    ["around the surrogates", [0xed, 0x9f, 0xbf, 0xee, 0x80, 0x80]],
    ["a byte order mark", [0xef, 0xbb, 0xbf]],
    ["an overlong form", [0xc0, 0x80]],
    ["an overlong three-byte form", [0xe0, 0x80, 0x80]],
    ["an overlong four-byte form", [0xf0, 0x80, 0x80, 0x80]],
    ["a surrogate", [0xed, 0xa0, 0x80]],
    ["beyond U+10FFFF", [0xf4, 0x90, 0x80, 0x80]],
    ["a lead byte out of use", [0xf5, 0x80, 0x80, 0x80]],
    ["a cut sequence before the quote", [0xe2, 0x82]],
    ["a lone continuation byte", [0x80]],
    ["a cut sequence before ASCII", [0xf0, 0x9f, 0x41]],
  ])("content bytes: %s, decoded as the decoder does", (_name, content) => {
    const bytes = new Uint8Array([...bytesOf(`{"choices":[{"delta":{"content":"x`), ...content, ...bytesOf(`y"}}]}`)]);
    expect(chunkContent(bytes, 0, bytes.length)).toBe(`x${utf8.decode(new Uint8Array(content))}y`);
    check(bytes);
  });

  it("reads only its slice of longer bytes", () => {
    const line = bytesOf(`data: ${ordinary}`);
    const bytes = bytesOf(`data: ${ordinary}\n\ndata: ${ordinary}\r\n`);
    expect(chunkContent(bytes, 6, line.length)).toBe("Ciao");
    expect(chunkContent(bytes, line.length + 2 + 6, 2 * line.length + 2)).toBe("Ciao");
    // however the slice is cut, what follows it counts for nothing
    const one = bytesOf(ordinary);
    const whole = bytesOf(`${ordinary}${ordinary}`);
    for (let cut = 0; cut <= one.length; cut++) {
      expect(chunkContent(whole, 0, cut), `end at ${cut}`).toBe(reference(one.subarray(0, cut)));
      expect(chunkContent(whole, cut, one.length), `start at ${cut}`).toBe(reference(one.subarray(cut)));
    }
  });

  it("agrees with the parser on damaged chunks", () => {
    // A fixed pseudo-random sequence, so that a failure can be run again.
    let seed = 0x2f6b3a1;
    const random = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return (seed >>> 8) % n;
    };
    // characters that matter to the grammar, and bytes that do or do not make UTF-8
    const alphabet = [
      ...['{', '}', '[', ']', ':', ',', '"', "\\", " ", "\t", "\n", "0", "1", "-", "+", ".", "e", "E", "u", "n", "t", "a", "è", "🙂", "\u0001"].map(
        (c) => [...bytesOf(c)],
      ),
      [0x80], [0xbf], [0xc0], [0xc3], [0xe0], [0xe2, 0x82], [0xed], [0xf0], [0xf4], [0xf5], [0xff],
    ];
    const seeds = [ordinary, delta(String.raw`"x\n\u00e8\"y città 🙂"`), `{"a":[1,2.5e3,true,false,null,{"b":"c"}],"choices":[{"delta":{"content":"z"}}]}`].map(
      (text) => [...bytesOf(text)],
    );
    for (let n = 0; n < 20_000; n++) {
      const bytes = [...seeds[n % seeds.length]!];
      for (let edits = 1 + random(3); edits > 0; edits--) {
        const at = random(bytes.length + 1);
        const kind = random(3);
        bytes.splice(at, kind === 0 ? 0 : 1, ...(kind === 2 ? [] : alphabet[random(alphabet.length)]!));
      }
      check(new Uint8Array(bytes));
    }
  });
});
