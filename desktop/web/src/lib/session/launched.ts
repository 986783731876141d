// Launch data of sessions opened from an integration's link, kept in web
// storage so that a session's own window can show where it came from.
import type { Launched } from "./record";

export const LAUNCHED_KEY = "tarnis.launchedSessions";
const KEEP_MS = 7200 * 1000;

interface Entry { tenant?: unknown; foreign?: unknown; at?: unknown }

function readAll(storage: Storage): Record<string, Entry> {
  try {
    const value = JSON.parse(storage.getItem(LAUNCHED_KEY) ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// Rewrites the list with the entries younger than two hours and this one.
export function rememberLaunched(storage: Storage, id: string, launched: Launched, now: number): void {
  const kept: Record<string, Entry> = {};
  for (const [key, entry] of Object.entries(readAll(storage))) {
    if (entry && typeof entry.at === "number" && now - entry.at < KEEP_MS) kept[key] = entry;
  }
  kept[id] = { tenant: launched.tenant, foreign: launched.foreign, at: now };
  try { storage.setItem(LAUNCHED_KEY, JSON.stringify(kept)); } catch { /* storage full or refused */ }
}

export function launchedFor(storage: Storage, id: string): Launched | undefined {
  const entry = readAll(storage)[id];
  if (!entry || typeof entry.tenant !== "string") return undefined;
  return { technician: "", tenant: entry.tenant, foreign: entry.foreign === true };
}
