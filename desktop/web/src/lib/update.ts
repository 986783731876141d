// The Viewer update offer: when the banner shows and what it says.

export interface Offer { version: string; currentVersion?: string | null }
export interface Later { version: string; until: number }

export const LATER_MS = 4 * 3600 * 1000;
export const CHECK_MS = 30 * 60 * 1000;
export const REFOCUS_CHECK_MS = 10 * 60 * 1000;
export const COUNTDOWN_S = 60;

export function readLater(text: string | null): Later | undefined {
  if (!text) return undefined;
  try {
    const v = JSON.parse(text);
    return v && typeof v.version === "string" && typeof v.until === "number" ? { version: v.version, until: v.until } : undefined;
  } catch { return undefined; }
}

export function bannerShown(offer: Offer | undefined, later: Later | undefined, now: number): boolean {
  if (!offer) return false;
  return !(later && later.version === offer.version && later.until > now);
}

const s = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function bannerLines(offer: Offer, automatic: boolean, liveSessions: number, countdown: number): string[] {
  const lines = [automatic ? `Velmora ${offer.version} installs automatically.` : `Velmora ${offer.version} is ready to install.`];
  if (offer.currentVersion) lines.push(`This Viewer is ${offer.currentVersion}.`);
  if (liveSessions > 0) {
    lines.push(automatic
      ? `It installs once your ${liveSessions} live ${s(liveSessions, "session ends", "sessions end")}.`
      : `Close your ${liveSessions} live ${s(liveSessions, "session", "sessions")} first: installing restarts the Viewer.`);
  } else {
    lines.push(automatic
      ? `The Viewer closes in ${countdown} s and opens again by itself in about a minute.`
      : "Installing restarts the Viewer and takes about a minute.");
  }
  return lines;
}

export function noticeTitle(offer: Offer): string {
  return `This Viewer is ${offer.currentVersion || "older"}. Open Settings to install ${offer.version}.`;
}

export function automaticStatus(state: string, detail?: string): string {
  if ((state === "installing" || state === "installed") && detail) return detail;
  switch (state) {
    case "downloading": return "Downloading the update and checking its signature…";
    case "ready": return "Closing to install; the Viewer opens again by itself…";
    case "installing": return "Installing…";
    default: return "Checking for the update…";
  }
}

export function progressText(received: number, total?: number | null): string {
  const mb = (b: number) => Math.round(b / (1024 * 1024));
  return `Downloading: ${mb(received)} MB${total ? ` of ${mb(total)} MB` : ""}`;
}

// Counts down once a second while no live session is open; reaching zero
// starts the update. Returns a stop function.
export function countdown(
  seconds: number, tick: (left: number) => void, done: () => void,
  timers: { setInterval: typeof setInterval; clearInterval: typeof clearInterval } = globalThis,
): () => void {
  let left = seconds;
  tick(left);
  const id = timers.setInterval(() => {
    left -= 1;
    tick(left);
    if (left <= 0) { timers.clearInterval(id); done(); }
  }, 1000);
  return () => timers.clearInterval(id);
}

// The settings panel "Application updates".
export const HOST_INTRO = "Pause remote access before installing. polkit will ask for an administrator's approval; enrollment and the pause setting are kept.";
export const AUTOMATIC_INTRO = "Updates install automatically: a minute after a new version is found, once no session is open, the Viewer closes and opens again by itself. No administrator's approval is asked for.";
export const VIEWER_INTRO = "Close support sessions before installing. The Viewer will reopen after the update.";
export const BLOCKED_TITLE = "Installing restarts the Viewer: close the live sessions first";

export interface PanelMode { host: boolean; liveSessions: number; automaticAvailable: boolean; automaticFailed: boolean }

export const automaticMode = (m: PanelMode) => !m.host && m.automaticAvailable && !m.automaticFailed;
export const blocked = (m: PanelMode) => !m.host && m.liveSessions > 0;

export function panelIntro(m: PanelMode): string {
  return m.host ? HOST_INTRO : automaticMode(m) ? AUTOMATIC_INTRO : VIEWER_INTRO;
}

export function blockedText(liveSessions: number): string {
  return `Close the ${liveSessions} live ${liveSessions === 1 ? "session" : "sessions"} first: installing restarts the Viewer.`;
}

export const offerText = (version: string) => `Version ${version} is available.`;
export const downloadedText = (version: string) => `Version ${version} is downloaded and its signature checked.`;

export function panelProgressText(received: unknown, total: unknown): string {
  const mb = (b: number) => Math.round(b / 1048576);
  const r = typeof received === "number" && Number.isFinite(received) && received >= 0 ? received : 0;
  const t = typeof total === "number" && Number.isFinite(total) && total > 0 ? total : undefined;
  return `Downloading signed update: ${mb(r)} MB${t ? ` of ${mb(t)} MB` : ""}`;
}

// The reply of `check_update`: an offer, or none when up to date or unreadable.
export function readOffer(reply: unknown): Offer | undefined {
  if (!reply || typeof reply !== "object") return undefined;
  const r = reply as Record<string, unknown>;
  if (typeof r.version !== "string" || !r.version) return undefined;
  return { version: r.version, currentVersion: typeof r.currentVersion === "string" ? r.currentVersion : null };
}

export function readDownload(reply: unknown, offer: Offer | undefined): { version: string; notes: string } | undefined {
  const r = reply && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  const version = typeof r.version === "string" && r.version ? r.version : offer?.version;
  return version ? { version, notes: typeof r.notes === "string" ? r.notes : "" } : undefined;
}

export const installLabel = (host: boolean, version: string, downloaded: boolean) =>
  (downloaded && !host ? `Restart and install ${version}` : `Install ${version}`);
