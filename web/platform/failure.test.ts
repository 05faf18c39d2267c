import { describe, expect, it } from "vitest";
import { failureText } from "./failure";

describe("failureText", () => {
  it.each([
    ["a plain-text rejection of the native side", "No such file or directory (os error 2)", "No such file or directory (os error 2)"],
    ["an Error", new Error("boom"), "boom"],
    ["an error of the web view", new DOMException("quota", "QuotaExceededError"), "quota"],
    ["an object with a message", { message: "Secret Service non disponibile" }, "Secret Service non disponibile"],
    ["anything else", 42, "42"],
  ])("gives the text of %s", (_name, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
