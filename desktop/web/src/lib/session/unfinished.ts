// The file transfers that a session's end cut off, for the page's life. A session resumed after a
// drop is a new session under a new id and a new view, so the transfer under way at the drop is
// carried over to it and shown there as not finished, by name, until a transfer of that file
// and direction finishes or the technician dismisses it. (Sending it again goes on from the part
// the PC kept.)

export type Direction = "upload" | "download";
export interface Transfer { name: string; direction: Direction }

interface Transfers { running?: Transfer; unfinished: Transfer[] }

const sessions = new Map<string, Transfers>();

const same = (a: Transfer, b: Transfer) => a.name === b.name && a.direction === b.direction;

function of(sessionId: string): Transfers {
  let t = sessions.get(sessionId);
  if (!t) sessions.set(sessionId, t = { unfinished: [] });
  return t;
}

// The transfer the session's progress names now (one runs at a time).
export function transferRunning(sessionId: string, transfer: Transfer): void {
  of(sessionId).running = { name: transfer.name, direction: transfer.direction };
}

// The end of the running transfer's action: finished whole, failed for a reason of its own
// (shown where it failed), or cut off because the session ended under it.
export function transferSettled(sessionId: string, how: "finished" | "failed" | "cut"): void {
  const t = sessions.get(sessionId);
  const running = t?.running;
  if (!t || !running) return;
  t.running = undefined;
  if (how === "finished") t.unfinished = t.unfinished.filter((u) => !same(u, running));
  else if (how === "cut" && !t.unfinished.some((u) => same(u, running))) t.unfinished = [...t.unfinished, running];
}

// The session `to` takes the place of `from`: what `from` left unfinished, and a transfer still
// running there (its end comes after the session is gone), become `to`'s.
export function carryTransfers(from: string, to: string): void {
  const t = sessions.get(from);
  if (!t || from === to) return;
  sessions.delete(from);
  const next = of(to);
  for (const u of [...t.unfinished, ...(t.running ? [t.running] : [])]) {
    if (!next.unfinished.some((n) => same(n, u))) next.unfinished = [...next.unfinished, u];
  }
}

export function unfinishedTransfers(sessionId: string): Transfer[] {
  return sessions.get(sessionId)?.unfinished ?? [];
}

export function dismissTransfer(sessionId: string, transfer: Transfer): void {
  const t = sessions.get(sessionId);
  if (t) t.unfinished = t.unfinished.filter((u) => !same(u, transfer));
}

// The notice of a transfer left unfinished. Sending again goes on from the part the PC kept; a
// download goes on from its part only where the PC's app resumes downloads.
export function unfinishedText(t: Transfer, downloadsResume: boolean): string {
  return t.direction === "upload"
    ? `${t.name} was not sent whole when the session ended. Send it again from Files to go on from where it stopped.`
    : `${t.name} was not saved whole when the session ended. Download it again from Files${downloadsResume ? " to go on from where it stopped" : ""}.`;
}

// The texts of a transfer's failure that say the session ended under it (the native side's).
const SESSION_GONE = ["Session ended", "Session has ended"];
export const endedUnder = (error: string, sessionEnded: boolean) => sessionEnded || SESSION_GONE.includes(error);
