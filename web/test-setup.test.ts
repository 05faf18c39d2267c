import net from "node:net";
import { describe, expect, it } from "vitest";
import { isLoopbackHost, takeRefusedHosts } from "./test-setup";

describe("test network guard", () => {
  it("refuses an outside host before any look-up and names it", async () => {
    const socket = net.connect(443, "example.com");
    const error = await new Promise<Error>((resolve) => socket.on("error", resolve));
    expect(error.message).toBe("test network guard: connection to example.com refused");
    expect(takeRefusedHosts()).toEqual(["example.com"]);
  });

  it("lets loopback through", async () => {
    const server = net.createServer((s) => s.end("ok"));
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const port = (server.address() as net.AddressInfo).port;
    const socket = net.connect(port, "127.0.0.1");
    const text = await new Promise<string>((resolve) => socket.on("data", (d) => resolve(String(d))));
    server.close();
    expect(text).toBe("ok");
  });

  it.each([
    ["127.0.0.1", true],
    ["127.8.9.10", true],
    ["localhost", true],
    ["app.localhost", true],
    ["::1", true],
    ["128.0.0.1", false],
    ["127.0.0.1.example.com", false],
    ["example.com", false],
    ["10.0.0.1", false],
  ])("%s is loopback: %s", (host, expected) => {
    expect(isLoopbackHost(host)).toBe(expected);
  });
});
