// Release notes behind "What's new", newest first.
export interface Change {
  id: string; version: string; date: string; title: string; body: string; kind: "added" | "fixed" | "changed";
}

export const CHANGES: Change[] = [
  { id: "0.49.4-console-palette", version: "0.49.4", date: "2026-12-14", kind: "added", title: "Jump anywhere with the palette",
    body: "Press Ctrl+K or / to find a PC, a client, a live session or an action by a few letters of its name." },
  { id: "0.49.4-alerts-bell", version: "0.49.4", date: "2026-12-14", kind: "added", title: "Alerts in the top bar",
    body: "Approvals waiting, nearly full disks and failed script runs now show under the bell, per client or for every client." },
  { id: "0.49.4-launch-confirm", version: "0.49.4", date: "2026-12-14", kind: "changed", title: "Links from another organisation ask first",
    body: "A session link that comes from an organisation other than the one you are signed in to now asks before it connects." },
  { id: "0.49.3-windows-session", version: "0.49.3", date: "2026-11-30", kind: "fixed", title: "Connecting after a Windows sign-in changed",
    body: "When the person at the PC signed in or out while you connected, Velmora now picks the only remaining session by itself." },
  { id: "0.49.3-saved-searches", version: "0.49.3", date: "2026-11-30", kind: "added", title: "Saved device searches",
    body: "Keep a client, a filter and a search together and come back to them with one click." },
];
