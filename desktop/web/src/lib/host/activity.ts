import { cleanText } from "../format";
import { toolLabel } from "../session/tools";

// What the person at the PC reads about what the technician just did: the
// text of each audit event kind the Host reports, and the recording state.

const withDetail = (text: string, detail: string) => `${text}: ${cleanText(detail)}`;

const MANAGE: Record<string, string> = {
  "manage.process.end": "Your technician ended a program",
  "manage.service.control": "Your technician changed a Windows service",
  "manage.app.uninstall": "Your technician is removing an app",
  "manage.printer": "Your technician changed a printer",
  "manage.registry.write": "Your technician changed a Windows setting in the registry",
  "manage.cleanup": "Your technician is removing old temporary files",
  "manage.command": "Your technician ran a maintenance command",
};

const FIXED: Record<string, string> = {
  "host.reboot": "Your technician is restarting this PC and will reconnect afterwards",
  "session.safe_mode_restart": "Your technician is restarting this PC once in safe mode and will reconnect afterwards; the next restart is normal",
  "session.recording_on": "Your technician started recording this session",
  "session.recording_off": "Your technician stopped recording this session",
  "session.privacy_on": "Your technician turned on the privacy screen; press Ctrl+Alt+Delete to take the PC back",
  "session.privacy_off": "Your technician turned off the privacy screen",
  "session.annotation_on": "Your technician is pointing and drawing on your screen to show you where to click; the marks go by themselves",
  "session.annotation_off": "Your technician stopped drawing on your screen",
  "session.audio_on": "Sound is shared with the technician",
  "session.audio_off": "Sound is no longer shared with the technician",
  "clipboard.read": "Your technician copied the text on your clipboard",
  "clipboard.write": "Your technician replaced the text on your clipboard",
};

const QUICK_FIXES: Record<string, string> = {
  flushDns: "Your technician flushed the DNS cache",
  clearTemp: "Your technician cleared your old temporary files",
  printTestPage: "Your technician printed a test page",
};

export function toolActivityText(tool: string): string {
  return QUICK_FIXES[tool] ?? `Your technician opened ${toolLabel(tool)}`;
}

// The cleaned name after `prefix`, or empty when the detail has another form.
function nameAfter(detail: string, prefix: string): string {
  return detail.startsWith(prefix) ? cleanText(detail.slice(prefix.length)) : "";
}

// The file of a "Begin file: " detail, without its " (<n> bytes)" tail.
export function beginFileName(detail: string): string {
  if (!detail.startsWith("Begin file: ")) return "";
  return cleanText(detail.slice("Begin file: ".length).replace(/ \(\d+ bytes\)$/, ""));
}

// `lastReceived` is the name of the last file whose sending began, so that the
// event that finishes it can name it.
export function activityText(kind: string, detail: string, lastReceived = ""): string {
  if (kind === "tool.run") return toolActivityText(cleanText(detail));
  if (kind in MANAGE) return withDetail(MANAGE[kind], detail);
  if (kind in FIXED) return FIXED[kind];
  switch (kind) {
    case "session.resolution":
      return detail.includes(" back to its own resolution") ? "Your technician put your screen back to its own resolution"
        : "Your technician changed your screen's resolution for this session; it goes back when the session ends";
    case "session.watcher_joined":
      return cleanText(detail) + (detail.includes("take control")
        ? ". They can see the screen, and the activity here shows when they take control"
        : ". They can see the screen but cannot control it");
    case "session.control_taken": return `${cleanText(detail)} of this PC`;
    case "session.control_released": return `${cleanText(detail)}: watching, not controlling`;
    case "session.watcher_left": return cleanText(detail);
    case "file.sent": {
      const name = nameAfter(detail, "Open file: ") || nameAfter(detail, "Read file: ");
      return name ? `Your technician started copying “${name}” from this PC` : "Your technician started copying a file from this PC";
    }
    case "file.received": {
      const begun = beginFileName(detail);
      if (begun) return `Your technician started sending “${begun}” to this PC`;
      const folder = nameAfter(detail, "Create directory: ");
      if (folder) return `Your technician created the folder “${folder}”`;
      return lastReceived ? `Your technician finished sending “${lastReceived}” to this PC` : "Your technician finished sending a file to this PC";
    }
    default:
      return cleanText(detail) || cleanText(kind);
  }
}

// The last of the recording switches decides; none means not recording.
export function recordingState(kinds: readonly string[]): boolean {
  for (let i = kinds.length - 1; i >= 0; i--) {
    if (kinds[i] === "session.recording_on") return true;
    if (kinds[i] === "session.recording_off") return false;
  }
  return false;
}

export interface ActivityEntry { id: number; at: number; text: string }

export interface Feed { entries: ActivityEntry[]; lastReceived: string; next: number }

export const emptyFeed = (): Feed => ({ entries: [], lastReceived: "", next: 1 });

// The feed with one more event at `at` (milliseconds), newest first, at most `keep` entries.
export function addActivity(feed: Feed, kind: string, detail: string, at: number, keep = 6): Feed {
  const text = activityText(kind, detail, feed.lastReceived);
  const begun = kind === "file.received" ? beginFileName(detail) : "";
  return {
    entries: [{ id: feed.next, at, text }, ...feed.entries].slice(0, keep),
    lastReceived: begun || feed.lastReceived,
    next: feed.next + 1,
  };
}
