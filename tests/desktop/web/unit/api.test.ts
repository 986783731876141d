import { describe, expect, it, vi } from "vitest";
import { ApiClient, retryAfterSeconds } from "../../../../desktop/web/src/lib/api";
import { ApiError, errorText, isWindowsSessionChanged, isWindowsSessionRequired } from "../../../../desktop/web/src/lib/errors";

function desktopClient(replies: (() => unknown)[]) {
  const events: [string, unknown][] = [];
  const calls: Record<string, unknown>[] = [];
  const client = new ApiClient({
    desktop: true,
    invoke: async (_c, args) => { calls.push(args); return replies.shift()!(); },
    fetch: () => { throw new Error("no fetch in the desktop program"); },
    emit: (name, detail) => events.push([name, detail]),
    now: () => 0,
  });
  return { client, events, calls };
}

const refused = (p: Promise<unknown>) =>
  p.then(() => { throw new Error("the call succeeded"); }, (e) => e as ApiError);

const fail = (text: string) => () => { throw text; };

describe("desktop api client", () => {
  it("passes a sign-out text on unchanged and tells the console", async () => {
    const text = "AUTH_REQUIRED: This Viewer was signed out or its approval expired. Sign in again.";
    const { client, events } = desktopClient([fail(text)]);
    await expect(client.request("/v1/me")).rejects.toBe(text);
    expect(events).toEqual([["tarnis-signed-out", undefined]]);
  });

  it("marks the database reconnect and clears it once", async () => {
    const { client, events } = desktopClient([
      fail("API_ERROR:503:The server is Reconnecting to its database"), () => ({ ok: 1 }), () => null,
    ]);
    const error = await refused(client.request("/v1/clients"));
    expect(error).toBeInstanceOf(ApiError);
    expect([error.status, error.code]).toEqual([503, "database_unavailable"]);
    expect(await client.request("/v1/clients")).toEqual({ ok: 1 });
    expect(await client.request("/v1/clients")).toBeNull();
    expect(events).toEqual([
      ["tarnis-api-failed", { method: "GET", path: "/v1/clients", status: 503 }],
      ["tarnis-reconnecting", { seconds: 10 }],
      ["tarnis-reconnected", undefined],
    ]);
  });

  it("gives a 404 without code or event, and sends a null body when none is given", async () => {
    const { client, events, calls } = desktopClient([fail("API_ERROR:404:No such PC")]);
    const error = await refused(client.request("/v1/remote/hosts/x"));
    expect([error.status, error.code, error.message]).toEqual([404, undefined, "No such PC"]);
    expect(events).toEqual([]);
    expect(calls[0]).toEqual({ path: "/v1/remote/hosts/x", method: "GET", body: null });
  });
});

function browserClient(responses: Response[]) {
  const events: [string, unknown][] = [];
  const requests: { url: string; init: RequestInit }[] = [];
  const client = new ApiClient({
    desktop: false,
    invoke: () => { throw new Error("no native commands on the website"); },
    fetch: (async (url: string, init: RequestInit) => { requests.push({ url, init }); return responses.shift()!; }) as typeof fetch,
    emit: (name, detail) => events.push([name, detail]),
    now: () => Date.parse("2026-01-01T00:00:00Z"),
  });
  return { client, events, requests };
}

describe("browser api client", () => {
  it("revalidates with the stored tag and reads a 304 from the cache", async () => {
    const { client, requests } = browserClient([
      new Response('{"n":1}', { status: 200, headers: { ETag: '"a"' } }),
      new Response(null, { status: 304 }),
    ]);
    expect(await client.request("/v1/clients")).toEqual({ n: 1 });
    expect(await client.request("/v1/clients")).toEqual({ n: 1 });
    const h = requests[1].init.headers as Record<string, string>;
    expect(h["If-None-Match"]).toBe('"a"');
    expect(h["X-Tarnis"]).toBe("1");
    expect(requests[1].init.credentials).toBe("same-origin");
  });

  it.each([
    [401, "", "Sign in to continue", ["tarnis-signed-out"]],
    [500, "not json", "Request failed (500)", ["tarnis-api-failed"]],
    [403, '{"message":"No","error":"step_up_required"}', "No", []],
  ])("a %i answer is an ApiError", async (status, body, message, names) => {
    const { client, events } = browserClient([new Response(body, { status })]);
    const error = await refused(client.request("/v1/me"));
    expect(error).toBeInstanceOf(ApiError);
    expect(error.message).toBe(message);
    expect(events.map((e) => e[0])).toEqual(names);
  });

  it("takes the reconnect wait from Retry-After", async () => {
    const { client, events } = browserClient([
      new Response('{"error":"database_unavailable"}', { status: 503, headers: { "Retry-After": "30" } }),
    ]);
    const error = await refused(client.request("/v1/me"));
    expect(error.code).toBe("database_unavailable");
    expect(events[1]).toEqual(["tarnis-reconnecting", { seconds: 30 }]);
  });

  it("forgets cached replies after a sign-out", async () => {
    const { client, requests } = browserClient([
      new Response("[]", { status: 200, headers: { ETag: "t" } }),
      new Response("[]", { status: 200 }),
    ]);
    await client.request("/v1/clients");
    client.signedOut();
    await client.request("/v1/clients");
    expect((requests[1].init.headers as Record<string, string>)["If-None-Match"]).toBeUndefined();
  });
});

describe("Retry-After", () => {
  const now = Date.parse("2026-01-01T00:00:00Z");
  it.each([
    ["30", 30], ["0", 1], ["9999", 900], [null, 10], ["soon", 10], ["1.5", 10],
    ["Thu, 01 Jan 2026 00:02:00 GMT", 120], ["Wed, 31 Dec 2025 00:00:00 GMT", 1],
  ])("%s gives %i s", (header, seconds) => {
    expect(retryAfterSeconds(header, now)).toBe(seconds);
  });
});

describe("failure texts", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["API_ERROR:409:Someone else is connected: try later", "Someone else is connected: try later"],
    ["Error: no window", "no window"],
    [42, "42"],
  ])("%s reads %s", (failure, text) => expect(errorText(failure)).toBe(text));

  it("recognises the Windows session conflicts by code or text", () => {
    expect(isWindowsSessionChanged(new ApiError("x", 409, "windows_session_changed"))).toBe(true);
    expect(isWindowsSessionChanged(new ApiError("The WINDOWS sign-in changed", 409))).toBe(true);
    expect(isWindowsSessionChanged(new ApiError("Windows sign-in changed", 400))).toBe(false);
    expect(isWindowsSessionRequired(new ApiError("Choose the current Windows user session", 409))).toBe(true);
    expect(isWindowsSessionRequired(new ApiError("choose the windows user session", 409))).toBe(true);
    expect(isWindowsSessionRequired(new ApiError("Choose a Windows user session", 409))).toBe(false);
  });
});

vi.useRealTimers();
