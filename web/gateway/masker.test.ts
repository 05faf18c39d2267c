import { describe, expect, it } from "vitest";
import { luhnValid, PII_PATTERNS, PiiMasker } from "./masker";
import { plainMask } from "./test-support";

describe("PII_PATTERNS", () => {
  it("holds the six expressions in the order they are applied, global only", () => {
    expect(Object.keys(PII_PATTERNS)).toEqual(["EMAIL", "IBAN", "AVS", "CF", "CARD", "PHONE"]);
    for (const re of Object.values(PII_PATTERNS)) expect(re.flags).toBe("g");
    expect(PII_PATTERNS.PHONE.source).toBe(
      String.raw`(?:\+|00)[1-9]\d{0,2}[ .\-/]?(?:\(?\d{1,4}\)?[ .\-/]?){2,5}\d{2,4}\b`,
    );
  });
});

describe("luhnValid", () => {
  it.each([
    ["4111 1111 1111 1111", true],
    ["4111-1111-1111-1111", true],
    ["1234 5678 9012 3456", false],
    ["00390212345677", true],
    ["00390212345678", false],
    // twelve digits never pass, even with a good checksum
    ["000000000000", false],
    ["0000000000000", true],
  ])("%s -> %s", (text, valid) => {
    expect(luhnValid(text)).toBe(valid);
  });
});

describe("PiiMasker.mask", () => {
  it.each([
    ["an e-mail address", "scrivi a mario.rossi@example.it oggi", "scrivi a [EMAIL_1] oggi"],
    ["an IBAN with blanks", "IBAN IT60 X054 2811 1010 0000 0123 456.", "IBAN [IBAN_1]."],
    ["an AVS number", "AVS 756.1234.5678.97 ok", "AVS [AVS_1] ok"],
    ["a tax code", "CF RSSMRA85T10A562S fine", "CF [CF_1] fine"],
    ["a card that passes the checksum", "carta 4111 1111 1111 1111.", "carta [CARD_1]."],
    ["a card that fails the checksum", "carta 1234 5678 9012 3456.", "carta 1234 5678 9012 3456."],
    ["a 13-digit run that fails the checksum", "n. 1234567890123 fine", "n. 1234567890123 fine"],
    ["a phone with blanks", "chiama +41 44 668 18 00 ora", "chiama [PHONE_1] ora"],
    ["a phone with dots", "tel. 0039.02.1234.5678", "tel. [PHONE_1]"],
    ["a phone with hyphens", "tel +39-02-1234-5678", "tel [PHONE_1]"],
    ["a phone with slashes", "tel +49/30/1234/5678", "tel [PHONE_1]"],
    ["a phone with the area code in parentheses", "tel +39 (02) 1234 5678", "tel [PHONE_1]"],
    ["a national phone number", "tel 02 1234 5678", "tel 02 1234 5678"],
    ["a lower-case tax code", "cf rssmra85t10a562s", "cf rssmra85t10a562s"],
    ["a lower-case IBAN", "gb29nwbk60161331926819", "gb29nwbk60161331926819"],
    // a "00" run that passes the checksum is a card, one that fails is left to the phone pattern
    ["a 00-prefixed run passing the checksum", "00390212345677", "[CARD_1]"],
    ["a 00-prefixed run failing the checksum", "00390212345678", "[PHONE_1]"],
    // the phone pattern has no boundary at its start: it can begin at a "00" inside a longer run
    ["a phone starting inside a digit run", "ref 12300390212345678", "ref 123[PHONE_1]"],
  ])("%s", (_name, input, output) => {
    const masker = new PiiMasker();
    expect(masker.mask(input)).toBe(output);
    expect(masker.unmask(masker.mask(input))).toBe(input);
  });

  it("keeps one placeholder per value, within a text and across texts", () => {
    const masker = new PiiMasker();
    expect(masker.mask("a@b.io e ancora a@b.io")).toBe("[EMAIL_1] e ancora [EMAIL_1]");
    expect(masker.count).toBe(1);
    expect(masker.mask("di nuovo a@b.io")).toBe("di nuovo [EMAIL_1]");
    expect(masker.count).toBe(1);
  });

  it("takes a trailing blank into a card or IBAN match and gives it back on unmask", () => {
    const masker = new PiiMasker();
    const text = "carta 4111 1111 1111 1111 scade, IBAN CH93 0076 2011 6238 5295 7 presso";
    const masked = masker.mask(text);
    expect(masked).toBe("carta [CARD_1]scade, IBAN [IBAN_1]presso");
    expect(masker.unmask(masked)).toBe(text);
  });

  it("treats the same card digits with and without a trailing blank as two values", () => {
    const masker = new PiiMasker();
    expect(masker.mask("4111 1111 1111 1111 x e 4111 1111 1111 1111.")).toBe("[CARD_1]x e [CARD_2].");
    expect(masker.count).toBe(2);
  });

  it("numbers each tag on its own and never reuses a number", () => {
    const masker = new PiiMasker();
    expect(masker.mask("a@b.io IT60X0542811101000000123456.")).toBe("[EMAIL_1] [IBAN_1].");
    expect(masker.mask("c@d.io")).toBe("[EMAIL_2]");
    expect(masker.count).toBe(3);
  });

  it("leaves text without matches and existing placeholders untouched", () => {
    const masker = new PiiMasker();
    const once = masker.mask("mail a@b.io, carta 4111111111111111, tel +41 44 668 18 00");
    expect(once).toBe("mail [EMAIL_1], carta [CARD_1], tel [PHONE_1]");
    expect(masker.mask(`allegato: ${once}`)).toBe(`allegato: ${once}`);
    expect(masker.mask("niente di personale qui")).toBe("niente di personale qui");
    expect(masker.count).toBe(3);
  });
});

describe("PiiMasker.unmask", () => {
  it("tells [EMAIL_1] from [EMAIL_10]", () => {
    const masker = new PiiMasker();
    const addresses = Array.from({ length: 10 }, (_, i) => `u${i + 1}@x.io`);
    expect(masker.mask(addresses.join(" "))).toContain("[EMAIL_10]");
    expect(masker.unmask("[EMAIL_10] / [EMAIL_1]")).toBe("u10@x.io / u1@x.io");
  });

  it("restores placeholders typed by hand and leaves unknown ones", () => {
    const masker = new PiiMasker();
    masker.mask("a@b.io");
    expect(masker.unmask("Ho scritto a [EMAIL_1] e [EMAIL_2].")).toBe("Ho scritto a a@b.io e [EMAIL_2].");
    expect(new PiiMasker().unmask("[EMAIL_1]")).toBe("[EMAIL_1]");
  });
});

describe("PiiMasker.mask against a plain scan of each pattern", () => {
  // The masker scans only where a pattern can begin; `plainMask` is the plain
  // definition it must agree with.
  it.each([
    // e-mail: runs of local characters before and between "@", addresses back to back
    ["a@b@c.io x@y.it", "a.b@c@d.ef", "@@a@b.cd", "x@y.zz@w.io", "pre+fix%1@dom-1.example.org.", "a@b.c a@b.co"],
    ["ab@cd.ef@gh.ij", "n.1@x.it,n.2@x.it;n.3@x.it", "@x.it", "mail:@a.bc", "a@.b.cd", "é@x.it àb@x.it"],
    // IBAN and tax codes inside longer capital runs and next to each other
    ["XXIT60X0542811101000000123456", "IT60X0542811101000000123456IT60X0542811101000000123457"],
    ["ABCRSSMRA85T10A562S", "RSSMRA85T10A562SRSSMRA85T10A562S RSSMRA85T10A562S", "AB12 CD34 EF56 GH78 IJ"],
    // digit runs: cards, "00" inside runs, overlapping starts, separators at the ends
    ["000000000000000000000", "0000 0000 0000 0 -", "4111-1111-1111-1111-", "12 4111111111111111 34"],
    ["0041446681800 0041 44 668 18 00", "+0 +00 +41 (44) 668-18-00/", "000039 02 1234 5678", "1-2-3-4-5-6-7-8-9-0-1-2-3-4"],
    ["756.1234.5678.97756.1234.5678.97", "x756.1234.5678.97", "756.756.1234.5678.97", "7756.1234.5678.97 "],
  ])("%s", (...texts) => {
    for (const text of texts) {
      expect(new PiiMasker().mask(text), text).toBe(plainMask(text));
    }
    const joined = texts.join(" | ");
    expect(new PiiMasker().mask(joined)).toBe(plainMask(joined));
  });

  it("agrees on generated texts: values, pieces of values and joiners in random order", () => {
    const pieces = [
      "a@b.io", "x.y+z@dom.it", "@", "4111 1111 1111 1111", "4111111111111111", "1234", "0039 02 1234 5678",
      "+41 44 668 18 00", "00", "IT60X0542811101000000123456", "IT60", "756.1234.5678.97", "756.",
      "RSSMRA85T10A562S", "RSSMRA", "0", "7", "A", "z", " ", "-", ".", "/", "(", ")", "+", "_",
    ];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
    for (let round = 0; round < 500; round++) {
      let text = "";
      const length = 2 + (next() % 14);
      for (let i = 0; i < length; i++) text += pieces[next() % pieces.length];
      expect(new PiiMasker().mask(text), text).toBe(plainMask(text));
    }
  });
});
