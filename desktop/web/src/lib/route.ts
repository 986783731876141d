// Which view a window shows, and where the console starts.

export type WindowView =
  | { kind: "chat"; sessionId: string }
  | { kind: "popout"; sessionId: string; screen?: number }
  | { kind: "main" };

export function chooseView(search: string): WindowView {
  const q = new URLSearchParams(search);
  const chat = q.get("chat");
  if (chat) return { kind: "chat", sessionId: chat };
  const popout = q.get("popout");
  if (popout) {
    const screen = q.get("screen");
    return screen !== null && /^\d{1,2}$/.test(screen)
      ? { kind: "popout", sessionId: popout, screen: Number(screen) }
      : { kind: "popout", sessionId: popout };
  }
  return { kind: "main" };
}

export const PAGES = [
  "devices", "live-sessions", "sessions", "scripts", "audit", "approvals", "downloads", "settings",
] as const;
export type PageKey = (typeof PAGES)[number];

export function isPageKey(value: unknown): value is PageKey {
  return typeof value === "string" && (PAGES as readonly string[]).includes(value);
}

export function initialPage(pathname: string, search: string): PageKey {
  const q = new URLSearchParams(search);
  if (q.has("approve")) return "approvals";
  if (pathname === "/downloads" || pathname === "/downloads/") return "downloads";
  const page = q.get("page");
  return isPageKey(page) ? page : "devices";
}

// The website's sign-in dialog opens on "/login", on any query other than the
// operating-system switch and campaign tags, or on an activation link.
export function signInDialogOpens(pathname: string, search: string, hash: string): boolean {
  if (pathname === "/login") return true;
  for (const key of new URLSearchParams(search).keys()) {
    if (key !== "os" && !key.startsWith("utm_")) return true;
  }
  return new URLSearchParams(hash.replace(/^#/, "")).has("activate");
}
