import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { json, keychain, secrets, serve, signIn, useVirtualClock, type Sent } from "./test-support";
import { mockInvoke } from "../platform/test-support";

mockInvoke(keychain.answering());

import { BACKEND_KEY_SECRET, CONFIG_KEY } from "../gateway/backend";
import { createApiKey, deleteChatsRemote, pushChatsDebounced, type SyncedChat } from "./cloud";
import { ensureApiKey, mergeRemoteChats, settleChat, syncChats, type SyncPage } from "./sync";

interface TestChat extends SyncedChat {
  title: string;
  messages: { role: string; content: string }[];
}

const chat = (id: string, ts: number | undefined, title = id, messages = [{ role: "user", content: id }]): TestChat => ({
  id,
  ts,
  title,
  messages,
});

/** A page store of its own: the list, which ids are busy, what was written and drawn. */
function page(list: TestChat[], busy: string[] = []) {
  const written: string[][] = [];
  let redraws = 0;
  const p: SyncPage<TestChat> = {
    chats: () => list,
    busy: (id) => busy.includes(id),
    write: (l) => void written.push(l.slice(0, 200).map((c) => c.id)),
    redraw: () => void redraws++,
  };
  return { p, written, redraws: () => redraws };
}

/** The cloud answers a pull with `remote` and records pushes and deletes. */
function cloud(remote: unknown): Sent[] {
  return serve(({ path, body }) => {
    if (path === "/api/chats" && body.action === "pull") return remote === null ? json(500, {}) : json(200, remote);
    if (path === "/api/keys") return json(200, { key: "sk-made" });
    return json(200, {});
  });
}

const actions = (sent: Sent[]) => sent.map((s) => `${s.path} ${String(s.body.action)}`);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  secrets.clear();
  useVirtualClock();
  signIn(Date.now() + 3_480_000);
});
afterEach(() => {
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
});

describe("syncChats merge", () => {
  it("copies a newer copy onto the same object, ignores an older one, appends and sorts new ones", async () => {
    const a = chat("a", 100, "old title");
    const b = chat("b", 300);
    const kept = chat("kept", 50);
    const list = [b, a, kept];
    cloud({
      chats: [
        { id: "a", ts: 400, title: "new title", messages: [{ role: "user", content: "edited" }] },
        { id: "b", ts: 200, title: "older copy", messages: [] },
        { id: "c", ts: 250, title: "from the phone", messages: [{ role: "user", content: "hi" }] },
      ],
    });
    const { p, written, redraws } = page(list);
    await syncChats(p);
    expect(list[0]).toBe(a);
    expect(a).toEqual({ id: "a", ts: 400, title: "new title", messages: [{ role: "user", content: "edited" }] });
    expect(b.title).toBe("b");
    expect(list.map((c) => c.id)).toEqual(["a", "b", "c", "kept"]);
    expect(written).toEqual([["a", "b", "c", "kept"]]);
    expect(redraws()).toBe(1);
  });

  it("keeps fields the remote copy lacks and counts a missing ts as 0", () => {
    const local = [chat("a", undefined, "mine"), chat("b", 5)];
    expect(mergeRemoteChats(local, [{ id: "a", ts: 1, messages: [] }, { id: "b", messages: [] }], () => false)).toBe(true);
    expect(local.find((c) => c.id === "a")).toMatchObject({ title: "mine", ts: 1, messages: [] });
    expect(local.find((c) => c.id === "b")!.messages).toHaveLength(1);
  });

  it("writes and draws nothing when nothing is newer, and still pushes 2500 ms later", async () => {
    const list = [chat("a", 100), chat("empty", 90, "e", [])];
    const sent = cloud({ chats: [{ id: "a", ts: 100, messages: [] }] });
    const { p, written, redraws } = page(list);
    await syncChats(p);
    expect(written).toEqual([]);
    expect(redraws()).toBe(0);
    await vi.advanceTimersByTimeAsync(2499);
    expect(actions(sent)).toEqual(["/api/chats pull"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(actions(sent)).toEqual(["/api/chats pull", "/api/chats push"]);
    expect((sent[1]!.body.chats as TestChat[]).map((c) => c.id)).toEqual(["a"]);
    expect(sent[1]!.body.credential).toBe("id-1");
  });

  it("stores the first 200 and pushes every chat in memory", async () => {
    const list = Array.from({ length: 205 }, (_, i) => chat(`c${i}`, 1000 - i));
    const sent = cloud({ chats: [chat("new", 2000)] });
    const { p, written } = page(list);
    await syncChats(p);
    expect(written[0]).toHaveLength(200);
    expect(written[0]![0]).toBe("new");
    await vi.advanceTimersByTimeAsync(2500);
    expect(sent[1]!.body.chats as unknown[]).toHaveLength(206);
  });

  it.each([
    ["a refused pull", null],
    ["a reply without chats", { ok: true }],
  ])("changes and pushes nothing after %s", async (_name, reply) => {
    const list = [chat("a", 1)];
    const sent = cloud(reply);
    const { p, written } = page(list);
    await syncChats(p);
    await vi.advanceTimersByTimeAsync(5000);
    expect(actions(sent)).toEqual(["/api/chats pull"]);
    expect(written).toEqual([]);
  });

  it("sends nothing at all when signed out", async () => {
    localStorage.removeItem("ts-account");
    const sent = cloud({ chats: [] });
    await syncChats(page([chat("a", 1)]).p);
    pushChatsDebounced(() => [chat("a", 1)]);
    deleteChatsRemote(["a"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent).toEqual([]);
    expect(await createApiKey()).toBeNull();
  });
});

describe("a pull during a reply in progress", () => {
  it("leaves the busy chat's messages alone and weighs the remote copy when the send ends", async () => {
    const placeholder = { role: "assistant", content: "" };
    const busy = chat("a", 100, "a", [{ role: "user", content: "question" }, placeholder]);
    cloud({ chats: [{ id: "a", ts: 200, title: "other device", messages: [{ role: "user", content: "old" }] }] });
    const { p, written } = page([busy], ["a"]);
    await syncChats(p);
    placeholder.content = "the whole reply";
    expect(busy.messages).toEqual([{ role: "user", content: "question" }, placeholder]);
    expect(written).toEqual([]);

    // The send ends normally: its chat is now the newest, and keeps its reply.
    busy.ts = 300;
    expect(settleChat(busy)).toBe(false);
    expect(busy.messages[1]!.content).toBe("the whole reply");
  });

  it("applies the newer remote copy after a send that did not move the chat's ts", async () => {
    const busy = chat("a", 100);
    cloud({ chats: [{ id: "a", ts: 200, title: "other device", messages: [] }] });
    await syncChats(page([busy], ["a"]).p);
    expect(settleChat(busy)).toBe(true);
    expect(busy).toMatchObject({ title: "other device", ts: 200 });
    expect(settleChat(busy)).toBe(false);
  });
});

describe("pushChatsDebounced and deleteChatsRemote", () => {
  it("three changes within 2500 ms give one push of the list as it is when the timer fires", async () => {
    const sent = cloud({ chats: [] });
    let list = [chat("a", 1)];
    for (let i = 0; i < 3; i++) {
      pushChatsDebounced(() => list);
      await vi.advanceTimersByTimeAsync(1000);
    }
    list = [chat("a", 1), chat("b", 2), chat("empty", 3, "e", [])];
    await vi.advanceTimersByTimeAsync(1500);
    expect(actions(sent)).toEqual(["/api/chats push"]);
    expect((sent[0]!.body.chats as TestChat[]).map((c) => c.id)).toEqual(["a", "b"]);
  });

  it("deletes by id and sends nothing for an empty list", async () => {
    const sent = cloud({ chats: [] });
    deleteChatsRemote([]);
    deleteChatsRemote(["a", "b"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.body)).toEqual([{ credential: "id-1", action: "delete", ids: ["a", "b"] }]);
  });
});

describe("ensureApiKey", () => {
  it("makes one key on the account, stores it with the default URL and names the site", async () => {
    localStorage.setItem(CONFIG_KEY, JSON.stringify({ url: "http://elsewhere:1" }));
    const sent = cloud({ chats: [] });
    const notice = vi.fn();
    expect(await ensureApiKey(notice)).toBe(true);
    expect(sent.map((s) => s.body)).toEqual([{ credential: "id-1", action: "create", name: "App Tessary (automatica)" }]);
    expect(secrets.get(BACKEND_KEY_SECRET)).toBe("sk-made");
    expect(JSON.parse(localStorage.getItem(CONFIG_KEY)!)).toEqual({ url: "http://127.0.0.1:8790" });
    expect(notice).toHaveBeenCalledWith("Chiave API creata automaticamente sul tuo account 127.0.0.1:8793.");
    expect(await ensureApiKey(notice)).toBe(true);
    expect(sent).toHaveLength(1);
  });

  it.each([
    ["signed out", () => localStorage.removeItem("ts-account"), json(200, { key: "k" })],
    ["refused", () => {}, json(403, {})],
    ["answered without a key", () => {}, json(200, {})],
  ])("is false without a notice when %s", async (_name, arrange, answer) => {
    arrange();
    serve(() => answer);
    const notice = vi.fn();
    expect(await ensureApiKey(notice)).toBe(false);
    expect(notice).not.toHaveBeenCalled();
    expect(secrets.has(BACKEND_KEY_SECRET)).toBe(false);
  });
});
