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
