import { afterEach, describe, expect, it } from "vitest";
import {
  CATALOGUE, MAC_HOST_FILE, detectSystem, downloadAvailable, downloadUrl, otherSystemInUse, systemLine, systemOf, wantOf, withQuery,
} from "../../../../desktop/web/src/lib/downloads";

afterEach(() => { delete (globalThis as { window?: unknown }).window; });

describe("which system the page shows", () => {
  it.each<[string, string, "windows" | "mac"]>([
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "mac"],
    ["iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "mac"],
    ["", "Mozilla/5.0 (iPad; CPU OS 17_0)", "mac"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "windows"],
  ])("%s %s", (platform, agent, system) => expect(detectSystem(platform, agent)).toBe(system));

  it.each<[string, "windows" | "mac", "windows" | "mac"]>([
    ["?os=macos", "windows", "mac"],
    ["?os=MAC", "windows", "mac"],
    ["?os=win", "mac", "windows"],
    ["?os=windows&want=host", "mac", "windows"],
    ["?os=linux", "mac", "mac"],
    ["", "mac", "mac"],
  ])("the query %s wins over %s", (search, detected, system) => expect(systemOf(search, detected)).toBe(system));

  it("tells whether it shows the reader's own system", () => {
    expect(systemLine(systemOf("?os=macos", "windows"), "windows")).toBe("Downloading for someone else? Showing Mac downloads.");
    expect(systemLine("windows", "windows")).toBe("Showing downloads for Windows, the system you are using.");
  });

  it.each<[string, string, string | undefined]>([
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "Linux"],
    ["", "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", "ChromeOS"],
    ["Linux armv8l", "Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", undefined],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", undefined],
    ["", "", undefined],
  ])("names %s %s as a system without downloads", (platform, agent, name) => expect(otherSystemInUse(platform, agent)).toBe(name));

  it("does not call the shown system the reader's own on a system without downloads", () => {
    expect(systemLine("windows", "windows", "Linux")).toBe("There are no downloads for Linux, the system you are using. Showing Windows downloads.");
    expect(systemLine("mac", "windows", "Linux")).toBe("There are no downloads for Linux, the system you are using. Showing Mac downloads.");
  });

  it("reads a known need from the query and keeps the rest of the address", () => {
    expect(["?want=host", "?want=viewer", "?want=pellwin", "?want=other", ""].map(wantOf)).toEqual(["host", "viewer", "pellwin", undefined, undefined]);
    expect(withQuery("https://v.example/downloads?os=mac&utm_x=1#top", "want", "host")).toBe("/downloads?os=mac&utm_x=1&want=host#top");
    expect(withQuery("https://v.example/downloads?os=mac", "os", "windows")).toBe("/downloads?os=windows");
  });
});

describe("the catalogue", () => {
  it("has each need once per system, each first step the download", () => {
    for (const system of ["windows", "mac"]) {
      expect(CATALOGUE.filter((d) => d.system === system).map((d) => d.want).sort()).toEqual(["host", "pellwin", "viewer"]);
    }
    for (const d of CATALOGUE) {
      expect(d.steps).toHaveLength(3);
      expect(d.steps[0]).toEqual(["Click Download", "Press the big blue button once. The file goes into your Downloads folder."]);
    }
    expect(downloadUrl("https://v.example//", MAC_HOST_FILE)).toBe("https://v.example/downloads/Velmora-Host-mac.pkg");
  });
});

describe("whether a download is there", () => {
  const head = (status: number, type?: string) => async (url: RequestInfo | URL, init?: RequestInit) => {
    expect(url).toBe("https://v.example/downloads/Velmora-Host-mac.pkg");
    expect(init).toMatchObject({ method: "HEAD", cache: "no-store", credentials: "same-origin" });
    return new Response(null, { status, headers: type ? { "Content-Type": type } : {} });
  };
  it.each<[string, number, string | undefined, boolean]>([
    ["the file", 200, "application/octet-stream", true],
    ["no content and no type", 204, undefined, true],
    ["not there", 404, "application/json", false],
    ["a page in its place", 200, "TEXT/HTML; charset=utf-8", false],
    ["a server failure", 503, undefined, false],
  ])("the browser: %s", async (_, status, type, available) => {
    expect(await downloadAvailable(MAC_HOST_FILE, false, "https://v.example/", head(status, type) as typeof fetch)).toBe(available);
  });

  it("the browser: a transport failure is no download", async () => {
    expect(await downloadAvailable(MAC_HOST_FILE, false, "https://v.example", (async () => { throw new TypeError("Failed to fetch"); }) as typeof fetch)).toBe(false);
  });

  it.each<[string, () => Promise<unknown>, boolean]>([
    ["true", async () => true, true],
    ["false", async () => false, false],
    ["a failure", async () => { throw "Unknown download"; }, false],
  ])("the desktop program asks its own side: %s", async (_, answer, available) => {
    const asked: unknown[] = [];
    Object.assign(globalThis, { window: { __VELMORA__: { invoke: (c: string, a: unknown) => { asked.push([c, a]); return answer(); }, listen: () => () => {} } } });
    expect(await downloadAvailable(MAC_HOST_FILE, true, "https://v.example", (async () => { throw new Error("no fetch"); }) as typeof fetch)).toBe(available);
    expect(asked).toEqual([["download_available", { file: MAC_HOST_FILE }]]);
  });
});
