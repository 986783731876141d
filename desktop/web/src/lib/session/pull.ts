// The pull loops' one step: a command that answers raw bytes, asked again after
// a back-off when it fails and after a short wait when it had nothing.

// 50 ms after a failed call, doubled after each further one, at most 1000 ms.
export class Backoff {
  private delay = 50;
  failed(): number {
    const now = this.delay;
    this.delay = Math.min(1000, this.delay * 2);
    return now;
  }
  succeeded(): void {
    this.delay = 50;
  }
}

// The bytes of a non-empty answer; null once the wait that follows a failure (the
// back-off), an empty answer (5 ms) or no answer at all (250 ms) is over.
export async function pullBytes(
  pull: () => Promise<Uint8Array | null>, sleep: (ms: number) => Promise<void>, backoff: Backoff,
): Promise<Uint8Array | null> {
  let reply: Uint8Array | null;
  try {
    reply = await pull();
    backoff.succeeded();
  } catch {
    await sleep(backoff.failed());
    return null;
  }
  if (reply && reply.length > 0) return reply;
  await sleep(reply ? 5 : 250);
  return null;
}
