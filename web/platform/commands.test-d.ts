// Checked by the type checker only (`npm run typecheck`), never run: each line
// marked as an expected error must fail to compile, so a command call with a
// wrong name or a wrong argument shape cannot reach the native side.
import { callCommand, callCommandAsWritten, type AttachmentDoc } from "./commands";

export async function rightCalls(model: unknown): Promise<void> {
  const doc: AttachmentDoc = await callCommand("bridge_read_file", { path: "/a" });
  const text: string = await callCommand("cowork_bash", { command: "ls" });
  const nothing: null = await callCommand("edge_save", { name: "rag-index", data: "{}" });
  await callCommand("cowork_screen_read");
  await callCommand("connector_fetch", { method: "GET", url: "https://a.example", headers: [["a", "b"]] });
  await callCommand("connector_fetch", { method: "GET", url: "https://a.example", headers: [], body: null });
  await callCommandAsWritten("cowork_write", { path: model, content: model });
  await callCommandAsWritten<"connector_fetch", "body">("connector_fetch", {
    method: "GET",
    url: "https://a.example",
    headers: [],
    body: model,
  });
  void [doc, text, nothing];
}

export async function wrongCalls(model: unknown): Promise<void> {
  // @ts-expect-error: no such command
  await callCommand("cowork_delete", { path: "/a" });
  // @ts-expect-error: a name differs in case
  await callCommand("Cowork_bash", { command: "ls" });
  // @ts-expect-error: the arguments are required
  await callCommand("cowork_read");
  // @ts-expect-error: a missing key
  await callCommand("cowork_write", { path: "/a" });
  // @ts-expect-error: a misspelt key
  await callCommand("cowork_read", { pth: "/a" });
  // @ts-expect-error: a number where text is read
  await callCommand("cowork_read", { path: 5 });
  // @ts-expect-error: a string where a boolean is read
  await callCommand("cowork_overlay", { show: "true" });
  // @ts-expect-error: a header pair has exactly two members
  await callCommand("connector_fetch", { method: "GET", url: "u", headers: [["a"]] });
  // @ts-expect-error: headers are pairs, not an object
  await callCommand("connector_fetch", { method: "GET", url: "u", headers: { a: "b" } });
  // @ts-expect-error: a model's value is not known to be text
  await callCommand("cowork_bash", { command: model });
  // @ts-expect-error: unchecked values still need the command's keys
  await callCommandAsWritten("cowork_write", { path: model });
  // @ts-expect-error: only the named key is unchecked
  await callCommandAsWritten<"connector_fetch", "body">("connector_fetch", { method: 1, url: "u", headers: [], body: model });
  // @ts-expect-error: the value is not a text
  const text: string = await callCommand("bridge_read_file", { path: "/a" });
  // @ts-expect-error: the value is not a document
  const doc: AttachmentDoc = await callCommand("bridge_read_binary", { path: "/a" });
  void [text, doc];
}
