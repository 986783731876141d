import { describe, expect, it } from "vitest";
import { ApiError } from "../../../../desktop/web/src/lib/errors";
import {
  MAX_REPORTS, Reporter, apiFailureMessage, cspMessage, osOf, redact, reportRoute, withheld, type ReportDeps,
} from "../../../../desktop/web/src/lib/reports";

describe("redaction", () => {
  // One row per rule, in the rules' order, then the rules meeting each other.
  it.each<[string, string]>([
    ["key vlk_AbC-123_x here", "key <key> here"],
    ["jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x done", "jwt <jwt> done"],
    ["Authorization: Bearer abc.DEF_~+/=-", "Authorization=<redacted> <token>"],
    ["basic dXNlcjpwdw==", "basic <token>"],
    ["token: s3cret", "token=<redacted>"],
    ["password=\"two words\" next", "password=<redacted> next"],
    ["api_key='x y'&pwd=1;enrolment-token=abc", "api_key=<redacted>&pwd=<redacted>;enrolment-token=<redacted>"],
    ["access_token=abc tokens=keep", "access_token=<redacted> tokens=keep"],
    ["https://ann:hunter2@example.org/x", "https://<user>:<redacted>@example.org/x"],
    ["mail ann.lee+x@example.co.uk now", "mail <email> now"],
    ["C:\\Users\\Ann Lee\\Desktop\\a.txt", "C:\\Users\\<user>\\Desktop\\a.txt"],
    ["D:\\Documents and Settings\\ann", "D:\\Documents and Settings\\<user>"],
    ["share \\\\fileserver\\private\\x", "share \\\\<unc>\\x"],
    ["/home/Ann Lee/notes /Users/bob", "/home/<user>/notes /Users/<user>"],
    ["/var/folders/xy/T/file.txt end", "/var/folders/<tmp> end"],
    ["id 123e4567-e89b-12d3-a456-426614174000.", "id <id>."],
    ["from 192.168.10.2:80", "from <ip>:80"],
    ["v6 2001:db8:0:0:1:0:0:1 ok", "v6 <ip> ok"],
    ["v6 fe80::1 and ::1", "v6 <ip> and <ip>"],
    ["code 123 456 789 or 123-456-789 or 123456789", "code <code> or <code> or <code>"],
    ["blob AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA== end", "blob <token> end"],
    ["host printer.corp and nas.localdomain", "host <host> and <host>"],
    ["GET /x?user=ann&b=2 done", "GET /x done"],
    ["tab\tkept\u0000\u0007 line\nkept", "tab\tkept line\nkept"],
  ])("%j", (raw, sent) => {
    expect(redact(raw)).toBe(sent);
  });

  it("keeps the first 20000 characters and takes any value", () => {
    expect(redact("a ".repeat(15000))).toHaveLength(20000);
    expect(redact({ password: "x" })).toBe('{"password=<redacted>}');
    expect(redact(42)).toBe("42");
  });

  it("never throws on random input", () => {
    let seed = 7;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const alphabet = "aZ09:@/\\.?=\"' -_+~\n\t\u0000eyJvlk_token:password=C:Users/home/::";
    for (let n = 0; n < 300; n++) {
      const text = Array.from({ length: Math.floor(rand() * 200) }, () => alphabet[Math.floor(rand() * alphabet.length)]).join("");
      expect(() => redact(text)).not.toThrow();
    }
  });
});

describe("report texts", () => {
  it.each<[unknown, string]>([
    [new ApiError("secret", 502), "request failed with status 502"],
    [{ status: 404 }, "request failed with status 404"],
    [new TypeError("x is not a function\nat y"), "x is not a function"],
    [new RangeError("bad"), "bad"],
    [new Error("ann@example.org said"), "(message withheld)"],
    ["plain text", "(message withheld)"],
  ])("withheld %s", (error, text) => {
    expect(withheld(error)).toBe(text);
  });

  it.each<[string, string, number, string]>([
    ["GET", "/v1/remote/hosts/0123456789abcdef0123456789abcdef/heartbeat", 500, "GET /v1/remote/hosts/[id]/heartbeat answered 500"],
    ["POST", "/v1/sessions/123/notes?x=1#y", 503, "POST /v1/sessions/[id]/notes answered 503"],
    ["PUT", "/v1/clients/123e4567-e89b-12d3-a456-426614174000", 500, "PUT /v1/clients/[id] answered 500"],
  ])("api failure %s %s", (method, path, status, text) => {
    expect(apiFailureMessage(method, path, status)).toBe(text);
  });

  it.each<[string, string, string]>([
    ["connect-src", "https://evil.example.org:444/p?q=1", "connect-src blocked https://evil.example.org:444"],
    ["script-src", "", "script-src blocked inline"],
    ["img-src", "data:image/png;base64,xx?y", "img-src blocked data:image/png;base64,xx"],
  ])("csp %s %s", (directive, blocked, text) => {
    expect(cspMessage(directive, blocked)).toBe(text);
  });

  it.each<[string, string]>([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (Linux; Android 14)", "android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "ios"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["curl/8", "unknown"],
  ])("os of %s", (ua, os) => expect(osOf(ua)).toBe(os));

  it.each<[string, string]>([["/", "/"], ["/console/devices", "/console/devices"], ["/a b", "/"], ["nothing", "/"], [`/${"a".repeat(200)}`, "/"]])(
    "route %s", (path, route) => expect(reportRoute(path)).toBe(route),
  );
});

function reporter(options: { loop?: boolean; feedback?: boolean; desktop?: boolean; post?: (path: string, body: unknown) => Promise<unknown>; pending?: unknown } = {}) {
  const posts: [string, unknown][] = [];
  const invoked: [string, Record<string, unknown>][] = [];
  let configReads = 0;
  const deps: ReportDeps = {
    post: (path, body) => { posts.push([path, body]); return options.post ? options.post(path, body) : Promise.resolve({}); },
    config: () => { configReads += 1; return Promise.resolve({ feedbackLoop: options.loop ?? true, feedback: options.feedback ?? true }); },
    invoke: (command, args) => { invoked.push([command, args]); return Promise.resolve(command === "crash_reports_pending" ? options.pending : null); },
    desktop: () => options.desktop ?? true,
    route: () => "/console",
    userAgent: () => "Mozilla/5.0 (Windows NT 10.0)",
    random: (bytes) => bytes.fill(171),
  };
  return { r: new Reporter(deps), posts, invoked, configReads: () => configReads };
}

describe("error reports", () => {
  it("sends one record with the page's facts and its breadcrumbs", async () => {
    const t = reporter();
    t.r.addBreadcrumb("page-devices");
    t.r.addBreadcrumb("not a name!");
    await t.r.reportError("error", "token: abc failed", "at C:\\Users\\ann\\x.js", { name: "TypeError", source: "window_error" });
    expect(t.posts).toEqual([["/v1/feedback-loop/errors", {
      severity: "error", message: "token=<redacted> failed", stack: "at C:\\Users\\<user>\\x.js", name: "TypeError", source: "window_error",
      route: "/console", version: "0.49.4", channel: "viewer", os: "windows", breadcrumbs: ["page-devices"],
    }]]);
  });

  it("sends the same error once, at most 10 a page, and asks for the switches once", async () => {
    const t = reporter();
    for (let i = 0; i < 3; i++) await t.r.reportError("error", "same");
    await t.r.reportError("warning", "same");
    for (let i = 0; i < 20; i++) await t.r.reportError("error", `distinct ${String.fromCharCode(97 + i)}`);
    expect(t.posts).toHaveLength(MAX_REPORTS);
    expect(t.configReads()).toBe(1);
  });

  it("keeps at most 20 breadcrumbs, the oldest dropped", async () => {
    const t = reporter();
    for (let i = 0; i < 25; i++) t.r.addBreadcrumb(`b${i}`);
    await t.r.reportError("error", "x");
    expect((t.posts[0][1] as { breadcrumbs: string[] }).breadcrumbs).toEqual(Array.from({ length: 20 }, (_, i) => `b${i + 5}`));
  });

  it.each<[string, unknown, number]>([
    ["a server error", { method: "GET", path: "/v1/remote/hosts", status: 500 }, 1],
    ["a refusal below 500", { method: "GET", path: "/v1/remote/hosts", status: 404 }, 0],
    ["a failure of the reports themselves", { method: "POST", path: "/v1/feedback-loop/errors", status: 500 }, 0],
    ["a malformed event", "nonsense", 0],
  ])("reports %s", async (_, detail, count) => {
    const t = reporter();
    await t.r.apiFailed(detail);
    expect(t.posts).toHaveLength(count);
  });

  it("swallows a failing post and sends nothing with the loop off or the config unreadable", async () => {
    const failing = reporter({ post: () => Promise.reject(new ApiError("down", 500)) });
    await expect(failing.r.reportError("error", "x")).resolves.toBeUndefined();
    const off = reporter({ loop: false });
    await off.r.reportError("error", "x");
    expect(off.posts).toEqual([]);
    const unread = new Reporter({ ...reporterDeps(), config: () => Promise.reject(new Error("offline")) });
    expect(await unread.feedbackSwitches()).toEqual({ feedbackLoop: false, feedback: false });
  });

  it("drops an empty message", async () => {
    const t = reporter();
    await t.r.reportError("error", "   ");
    await t.r.reportError("error", "?only=query");
    expect(t.posts).toEqual([]);
  });
});

function reporterDeps(): ReportDeps {
  return {
    post: () => Promise.resolve({}), config: () => Promise.resolve({}), invoke: () => Promise.resolve(null), desktop: () => true,
    route: () => "/", userAgent: () => "", random: (b) => b,
  };
}

describe("crash forwarding", () => {
  const pending = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `c${i}`, summary: { n: i } }));

  it.each<[string, Parameters<typeof reporter>[0], string[] | undefined, number]>([
    ["forwards at most 20 in order", { pending: pending(25) }, Array.from({ length: 20 }, (_, i) => `c${i}`), 20],
    ["counts a 400 as sent", { pending: pending(2), post: (_, b) => ((b as { crash: { n: number } }).crash.n === 0 ? Promise.reject(new ApiError("bad", 400)) : Promise.resolve({})) }, ["c0", "c1"], 2],
    ["stops at a 503 and keeps the rest pending", { pending: pending(3), post: (_, b) => ((b as { crash: { n: number } }).crash.n === 1 ? Promise.reject(new ApiError("busy", 503)) : Promise.resolve({})) }, ["c0"], 2],
    ["marks nothing when the first fails", { pending: pending(2), post: () => Promise.reject(new ApiError("busy", 503)) }, undefined, 1],
    ["sends nothing with the loop off", { pending: pending(2), loop: false }, undefined, 0],
    ["sends nothing on the website", { pending: pending(2), desktop: false }, undefined, 0],
    ["takes only a list", { pending: { id: "c0" } }, undefined, 0],
  ])("%s", async (_, options, marked, posted) => {
    const t = reporter(options);
    await t.r.forwardCrashReports();
    expect(t.posts).toHaveLength(posted);
    const sent = t.invoked.find(([c]) => c === "crash_reports_sent");
    expect(sent?.[1].ids).toEqual(marked);
  });
});

describe("feedback", () => {
  it.each<[string, boolean, string]>([["bug", true, "p1"], ["bug", false, "normal"], ["idea", true, "normal"]])(
    "%s urgent %s is %s", async (category, urgent, severity) => {
      const t = reporter({ post: () => Promise.resolve({ reference: "FB-12" }) });
      expect(await t.r.sendFeedback(category, "text", t.r.reportId(), urgent)).toBe("FB-12");
      expect(t.posts[0]).toEqual(["/v1/feedback-loop/feedback", {
        category, message: "text", route: "/console", version: "0.49.4", reportId: "ab".repeat(16), severity,
      }]);
    },
  );

  it("sends the message redacted", async () => {
    const t = reporter({ post: () => Promise.resolve({}) });
    await t.r.sendFeedback("bug", "mail ada@example.com about 10.1.2.3", "id", false);
    const body = t.posts[0][1] as { message: string };
    expect(body.message).not.toContain("ada@example.com");
    expect(body.message).not.toContain("10.1.2.3");
  });

  it("gives no reference when the server names none, and its own failure reaches the caller only", async () => {
    const t = reporter({ post: () => Promise.resolve({}) });
    expect(await t.r.sendFeedback("idea", "x", "id", false)).toBeUndefined();
    const failing = reporter({ post: () => Promise.reject(new ApiError("down", 500)) });
    await expect(failing.r.sendFeedback("idea", "x", "id", false)).rejects.toThrow("down");
    expect(failing.posts.map(([p]) => p)).toEqual(["/v1/feedback-loop/feedback"]);
  });
});
