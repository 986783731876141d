// The script library: the line diff of a script's history and the limits of a
// run on many PCs.

export type DiffLine = { kind: "same" | "del" | "add"; text: string };

export const MAX_DIFF_CELLS = 1_000_000;

// Lines compared as a longest common subsequence of the changed middle; above a
// million cells the old middle is all deleted and the new one all added.
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = before.split("\n"), b = after.split("\n");
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const am = a.slice(head, a.length - tail), bm = b.slice(head, b.length - tail);
  const out: DiffLine[] = a.slice(0, head).map((text) => ({ kind: "same", text }));
  if ((am.length + 1) * (bm.length + 1) > MAX_DIFF_CELLS) {
    for (const text of am) out.push({ kind: "del", text });
    for (const text of bm) out.push({ kind: "add", text });
  } else {
    const w = bm.length + 1;
    // A length is at most the shorter side, under 1000 lines within a million cells.
    const table = new Uint16Array((am.length + 1) * w);
    for (let i = am.length - 1; i >= 0; i--) {
      for (let j = bm.length - 1; j >= 0; j--) {
        table[i * w + j] = am[i] === bm[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
      }
    }
    let i = 0, j = 0;
    while (i < am.length && j < bm.length) {
      if (am[i] === bm[j]) { out.push({ kind: "same", text: am[i] }); i += 1; j += 1; }
      else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) { out.push({ kind: "del", text: am[i] }); i += 1; }
      else { out.push({ kind: "add", text: bm[j] }); j += 1; }
    }
    for (; i < am.length; i++) out.push({ kind: "del", text: am[i] });
    for (; j < bm.length; j++) out.push({ kind: "add", text: bm[j] });
  }
  for (const text of a.slice(a.length - tail)) out.push({ kind: "same", text });
  return out;
}

export const diffText = (line: DiffLine) => `${line.kind === "add" ? "+ " : line.kind === "del" ? "- " : "  "}${line.text}`;

export const MAX_RUN_PCS = 200;
export const PAST_LIMIT_MS = 60_000;

export function tooManyPcsText(n: number): string {
  return `A run covers at most ${MAX_RUN_PCS} PCs and you chose ${n}. Clear some, or run it again for the rest.`;
}

export interface RunChoice { pcs: number; startAt?: number; timeout: string; reviewNeeded: boolean; reviewed: boolean }

// Whether "Run on <n> PCs" may start the run now.
export function runAllowed(c: RunChoice, now: number): boolean {
  const t = c.timeout.trim();
  const timeoutOk = /^\d+$/.test(t) && Number(t) >= 10 && Number(t) <= 600;
  const startOk = c.startAt === undefined || (Number.isFinite(c.startAt) && c.startAt >= now - PAST_LIMIT_MS);
  return c.pcs >= 1 && c.pcs <= MAX_RUN_PCS && timeoutOk && startOk && (!c.reviewNeeded || c.reviewed);
}

// The default start: the next full hour.
export function nextFullHour(now: Date): Date {
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}
