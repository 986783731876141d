import { describe, expect, it } from "vitest";
import { hasInput, launchTaker, requestConnection, type LaunchRecord, type ConnectForm } from "../../../../desktop/web/src/lib/connect";
import { ApiError } from "../../../../desktop/web/src/lib/errors";
import type { Host } from "../../../../desktop/web/src/lib/devices";

describe("hasInput", () => {
  it.each([
    ["View,Input", true], ["View, Input", true], ["View", false], ["", false], [undefined, false],
    // A mask as a number, as some servers send it: 63 holds Input, 1 and 0 do not.
    [63, true], [3, true], [1, false], [0, false], [null, false],
  ] as const)("%j gives %s", (permissions, expected) => {
    expect(hasInput(permissions)).toBe(expected);
  });
});

describe("launch pass", () => {
  function run(replies: unknown[], knownTenant: string | null) {
    const opened: LaunchRecord[] = [], queued: LaunchRecord[] = [], errors: string[] = [], calls: [string, unknown][] = [];
    const take = launchTaker({
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === "next_connect") return null;
        const r = replies.shift();
        if (r instanceof Error) throw r;
        return r;
      },
      knownTenant: () => knownTenant,
      onConnectLink: () => {}, onError: (t) => errors.push(t), open: (l) => opened.push(l), queue: (l) => queued.push(l),
    });
    return { take, opened, queued, errors, calls };
  }

  it("queues the launch that asks first and opens the other at once", async () => {
    const r = run([
      { id: "1", name: "A", tenant: "other", confirm: true },
      { id: "2", name: "B", tenant: "mine" },
      { error: "expired" },
      null,
    ], "mine");
    await r.take();
    expect(r.queued.map((l) => [l.id, l.foreign])).toEqual([["1", true]]);
    expect(r.opened.map((l) => [l.id, l.foreign])).toEqual([["2", false]]);
    expect(r.errors).toEqual(["The session could not be opened: expired"]);
    expect(r.calls.filter((c) => c[0] === "open_launch")[0][1]).toEqual({ tenant: "mine" });
  });

  it("marks a launch foreign when no tenant is known, and a second pass during one does nothing", async () => {
    const r = run([{ id: "1", tenant: "t" }, new Error("gone")], null);
    await Promise.all([r.take(), r.take()]);
    expect(r.opened.map((l) => l.foreign)).toEqual([true]);
    expect(r.calls.filter((c) => c[0] === "next_connect")).toHaveLength(1);
  });
});

describe("connect request", () => {
  const sessions = [{ id: "7", epoch: "e7", name: "alice" }, { id: "8", epoch: "e8", name: "bob" }];
  const host: Host = { id: "h1", name: "Desk", clientId: "c1", online: true, installed: true, windowsSessions: sessions, publicKey: "k" };
  const form = (over: Partial<ConnectForm>): ConnectForm =>
    ({ host, effective: host, usePassword: false, password: "", code: "", reason: "Ticket 1", windowsChoice: "7:e7", ...over });

  function deps(apiReplies: (() => unknown)[], fresh?: Host) {
    const posts: unknown[] = [];
    return {
      posts,
      d: {
        api: async (path: string, _m?: string, body?: unknown) => { posts.push([path, body]); return apiReplies.shift()!(); },
        invoke: async (command: string) => (command === "identity_key" ? "viewer-key" : command === "connect_viewer" ? "local-1" : "sealed"),
        reloadHost: async () => fresh,
      },
    };
  }
  const ok = () => ({ session: { id: "s1", grant: "g", permissions: "View,Input" }, issuerKey: "i", ticket: "t" });

  it("sends the nine digits of a typed code and no host", async () => {
    const { d, posts } = deps([ok]);
    await requestConnection(form({ host: undefined, effective: undefined, code: "123 456 789" }), d);
    expect(posts[0]).toEqual(["/v1/remote/sessions", {
      hostId: null, code: "123456789", pcPassword: null, reason: "Ticket 1", permissions: null, viewerKey: "viewer-key", windowsTarget: null,
    }]);
  });

  it("retries once with the only Windows session left after the sign-in changed", async () => {
    const changed = () => { throw new ApiError("Windows sign-in changed", 409, "windows_session_changed"); };
    const { d, posts } = deps([changed, ok], { ...host, windowsSessions: [sessions[1]] });
    const r = await requestConnection(form({}), d);
    expect(r.localId).toBe("local-1");
    expect((posts[1] as [string, { windowsTarget: unknown }])[1].windowsTarget).toEqual({ id: "8", epoch: "e8" });
  });

  it("asks for a choice when several sessions remain", async () => {
    const changed = () => { throw new ApiError("Windows sign-in changed", 409, "windows_session_changed"); };
    const { d } = deps([changed], host);
    await expect(requestConnection(form({}), d)).rejects.toThrow("Several Windows sign-ins are now on this PC.");
  });

  it("refuses without a session choice and with a short code", async () => {
    const { d } = deps([]);
    await expect(requestConnection(form({ windowsChoice: "" }), d)).rejects.toThrow("Choose the current Windows user session to support.");
    await expect(requestConnection(form({ host: { ...host, pellwin: true }, code: "12345" }), d))
      .rejects.toThrow("Enter the nine-digit code shared by the client.");
  });

  it("ends the server session when the native connect fails", async () => {
    const { d, posts } = deps([ok, () => null]);
    d.invoke = async (command: string) => { if (command === "connect_viewer") throw "relay refused"; return "viewer-key"; };
    await expect(requestConnection(form({}), d)).rejects.toBe("relay refused");
    expect(posts[1]).toEqual(["/v1/remote/sessions/s1/end", {}]);
  });
});

import { recentSessions, sessionCreated } from "../../../../desktop/web/src/lib/connect";

describe("recent sessions", () => {
  it("keeps reconnectable ones, newest first, one per PC, at most eight", () => {
    const list = [
      { id: "a", hostId: "h1", created: 10, reconnectable: true },
      { id: "b", hostId: "h1", created: 20, reconnectable: true },
      { id: "c", hostId: "h2", created: 5, reconnectable: false },
      ...Array.from({ length: 10 }, (_, i) => ({ id: `x${i}`, hostId: `k${i}`, created: i, reconnectable: true })),
    ];
    const r = recentSessions(list);
    expect(r.map((s) => s.id).slice(0, 2)).toEqual(["b", "x9"]);
    expect(r).toHaveLength(8);
    expect(recentSessions({ not: "a list" })).toEqual([]);
  });
  it("orders by the time made whether it comes as seconds, milliseconds or a date text", () => {
    const list = [
      { id: "seconds", hostId: "h1", created: 1_767_000_000, reconnectable: true },
      { id: "iso", hostId: "h2", created: "2026-12-31T23:00:00Z", reconnectable: true },
      { id: "millis", hostId: "h3", created: 1_767_100_000_000, reconnectable: true },
      { id: "unreadable", hostId: "h4", created: "yesterday", reconnectable: true },
    ];
    expect(recentSessions(list).map((s) => s.id)).toEqual(["iso", "millis", "seconds", "unreadable"]);
    expect(sessionCreated({ created: "2026-12-31T23:00:00Z" })).toBe(Date.parse("2026-12-31T23:00:00Z"));
    expect(sessionCreated({ created: "yesterday" })).toBeUndefined();
    expect(sessionCreated({})).toBeUndefined();
  });
});
