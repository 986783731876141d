import { describe, expect, it } from "vitest";
import { initialPage, chooseView, signInDialogOpens } from "../../../../desktop/web/src/lib/route";
import { pollDelay, stepUpLinkAllowed, pendingSignInStep, readWebsiteConfig } from "../../../../desktop/web/src/lib/console";
import { isDark, nextTheme, textSize, themeChoice, density, ZOOM } from "../../../../desktop/web/src/lib/display";
import { replacesText, age, duration } from "../../../../desktop/web/src/lib/format";

describe("window routing", () => {
  it.each([
    ["?chat=s1&popout=s2", { kind: "chat", sessionId: "s1" }],
    ["?popout=s2&screen=123", { kind: "popout", sessionId: "s2" }],
    ["?popout=s2&screen=07", { kind: "popout", sessionId: "s2", screen: 7 }],
    ["?popout=s2&screen=x1", { kind: "popout", sessionId: "s2" }],
    ["?chat=", { kind: "main" }],
    ["", { kind: "main" }],
  ])("%s", (search, view) => expect(chooseView(search)).toEqual(view));

  it.each([
    ["/", "?page=nope", "devices"], ["/downloads/", "", "downloads"], ["/downloads", "?page=audit", "downloads"],
    ["/", "?approve=", "approvals"], ["/", "?page=audit", "audit"],
  ])("start page of %s%s is %s", (path, search, page) => expect(initialPage(path, search)).toBe(page));

  it.each([
    ["/", "?os=mac&utm_source=x", "", false], ["/", "?login=", "", true], ["/login", "", "", true],
    ["/", "", "#activate=abc", true], ["/", "", "", false],
  ])("sign-in dialog for %s%s%s: %s", (path, search, hash, open) =>
    expect(signInDialogOpens(path, search, hash)).toBe(open));
});

describe("poll delay", () => {
  it.each([[false, 0, 5000], [false, 3, 40000], [false, 9, 60000], [true, 0, 30000], [true, 1, 60000]])(
    "active %s after %i failures: %i ms", (active, failures, ms) => expect(pollDelay(active, failures)).toBe(ms));
});

describe("step-up link", () => {
  it.each([
    ["https://org.example/step-up?code=1", "https://org.example", true],
    ["https://evil.example/step-up", "https://org.example", false],
    ["http://org.example/step-up", "http://org.example", false],
    ["http://127.0.0.1:8443/step-up", "http://127.0.0.1:8443", true],
    ["http://localhost:1/step-up", "http://localhost:2", false],
    ["http://[::1]/x", "http://[::1]", true],
    ["not a url", "https://org.example", false],
  ])("%s from %s: %s", (link, server, ok) => expect(stepUpLinkAllowed(link, server)).toBe(ok));
});

describe("pending desktop sign-in", () => {
  const pending = { id: "a/b", secret: "s", expires: 1000, microsoft: false };
  it("expires once its time has passed", () => expect(pendingSignInStep(pending, 1001)).toEqual({ kind: "expired" }));
  it("polls with the hand-off once known", () =>
    expect(pendingSignInStep({ ...pending, handoff: "h" }, 10)).toEqual({
      kind: "poll", path: "/v1/desktop/login/a%2Fb/poll", body: { secret: "s", handoff: "h" },
    }));
});

describe("the website's sign-in choices", () => {
  const none = { development: false, localAuth: false, oidc: false, oidcName: "SSO", microsoft: false };
  it.each<[string, unknown, object]>([
    ["all offered", { development: true, localAuth: true, oidc: true, oidcName: "Okta", microsoft: true },
      { development: true, localAuth: true, oidc: true, oidcName: "Okta", microsoft: true }],
    ["an empty answer", {}, none],
    ["no answer", null, none],
    ["a list", [true], none],
    ["a text", "oidc", none],
    ["truthy but not true", { development: 1, localAuth: "yes", oidc: {}, microsoft: [] }, none],
    ["a label that is not a text", { oidc: true, oidcName: { name: "x" } }, { ...none, oidc: true }],
    ["an empty label", { oidc: true, oidcName: "  " }, { ...none, oidc: true }],
    ["a label with control characters and a long tail", { oidcName: `A\u0000B${"c".repeat(100)}` },
      { ...none, oidcName: `A B${"c".repeat(56)}…` }],
  ])("%s", (_, answer, read) => expect(readWebsiteConfig(answer)).toEqual(read));
});

function storage(values: Record<string, string>): Storage {
  return { getItem: (k: string) => values[k] ?? null } as unknown as Storage;
}

describe("display settings", () => {
  it("reads unknown values as their defaults", () => {
    const s = storage({ theme: "blue", textSize: "huge", density: "tight" });
    expect([themeChoice(s), textSize(s), density(s)]).toEqual(["system", "standard", "comfortable"]);
  });
  it("zooms larger text to 130 %", () => expect(ZOOM[textSize(storage({ textSize: "larger" }))]).toBe(1.3));
  it("cycles light, dark, system", () => expect([nextTheme("light"), nextTheme("dark"), nextTheme("system")]).toEqual(["dark", "system", "light"]));
  it("follows the system only for system", () => {
    expect([isDark("system", true), isDark("light", true), isDark("dark", false)]).toEqual([true, false, true]);
  });
});

describe("texts", () => {
  it.each([
    [{ name: "Old", reason: "tpm" }, "Replaces Old (identity lost after a TPM reset)"],
    [{ name: "Old" }, "Replaces Old (identity lost)"],
    [{}, "Replaces an unknown PC"],
    [{ reason: "tpm" }, "Replaces an unknown PC (identity lost after a TPM reset)"],
  ])("%o", (r, text) => expect(replacesText(r)).toBe(text));
  it.each([[59, "just now"], [61, "1 min ago"], [47 * 3600, "47 h ago"], [49 * 3600, "2 days ago"]])("age %i", (s, t) => expect(age(s)).toBe(t));
  it.each([[90000, "1 d 1 h"], [3660, "1 h 1 min"], [120, "2 min"]])("duration %i", (s, t) => expect(duration(s)).toBe(t));
});

import { CHANGES } from "../../../../desktop/web/src/data/whatsNew";
import { RELEASE_MARKER } from "../../../../desktop/web/src/lib/release";

describe("release notes", () => {
  it("mark the newest entry as the current release, with known kinds, newest first", () => {
    expect(CHANGES[0].id).toBe(RELEASE_MARKER);
    expect(CHANGES.every((c) => ["added", "fixed", "changed"].includes(c.kind) && c.id.startsWith(`${c.version}-`))).toBe(true);
    const dates = CHANGES.map((c) => c.date);
    expect([...dates].sort().reverse()).toEqual(dates);
  });
});

import { cleanText } from "../../../../desktop/web/src/lib/format";
import { plainName, withheld } from "../../../../desktop/web/src/lib/reports";

describe("text from the server or the remote side", () => {
  it.each([
    ["Acme\u202e gnp.exe", "Acme gnp.exe"],
    ["line\none\ttwo", "line one two"],
    ["\u0007bell\u200b", "bell"],
    [null, ""],
    [42, "42"],
    // Every hidden or reordering character takes a space, so words stay apart.
    ["Ada\u200bLovelace", "Ada Lovelace"],
    ["a\u0000b\u001fc\u007fd\u009fe", "a b c d e"],
    ["one\u2028two\u2029three", "one two three"],
    ["left\u202aright\u202dx\u202ey", "left right x y"],
    ["join\u2060er\u2064x\u206fy", "join er x y"],
    ["\ufeffbom", "bom"],
    ["kept\u00a0\u3000apart \u200d  here", "kept apart here"],
    ["Zoë Ångström 日本", "Zoë Ångström 日本"],
    ["\u200e\u200f", ""],
  ])("%j is shown as %j", (raw, shown) => expect(cleanText(raw)).toBe(shown));
  it("cuts very long texts", () => expect(cleanText("x".repeat(600))).toHaveLength(500));
});

describe("error reports", () => {
  it("keep the first line of a failure and a plain error name", () => {
    const e = new TypeError("first line\nsecond line with a code 123456789");
    expect([withheld(e), plainName(e)]).toEqual(["first line", "TypeError"]);
    const odd = Object.assign(new Error("x"), { name: "not a name!" });
    expect(plainName(odd)).toBe("Error");
  });
});
