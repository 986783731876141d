// The search palette's ranking.

export interface PaletteItem {
  id: string; group: string; label: string; run: () => void;
  hint?: string; detail?: string; search?: string;
  connect?: boolean; // a PC's connect item, left out of the empty query
  userMatch?: string; // the server's user-search match kind for this PC
}

type Kind = 0 | 1 | 2 | 3; // exact, prefix, substring, edit
const BASE = [400, 300, 200, 100];

const SPLIT = /[\s\-_.·/@\\]+/;

export function editDistanceOne(a: string, b: string): boolean {
  if (a === b || Math.abs(a.length - b.length) > 1) return false;
  let i = 0, j = 0, edits = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) { i++; j++; continue; }
    if (++edits > 1) return false;
    if (a.length > b.length) i++;
    else if (b.length > a.length) j++;
    else { i++; j++; }
  }
  return edits + (a.length - i) + (b.length - j) === 1;
}

function wordKind(word: string, text: string, words: string[]): Kind | undefined {
  if (words.includes(word)) return 0;
  if (text.startsWith(word) || words.some((w) => w.startsWith(word))) return 1;
  if (text.includes(word)) return 2;
  if (word.length >= 4 && words.some((w) => Math.abs(w.length - word.length) <= 1 && editDistanceOne(word, w))) return 3;
  return undefined;
}

function userKind(match: string): Kind {
  return match === "Exact" || match === "Name" ? 0 : match === "Prefix" || match === "WordPrefix" ? 1 : match === "Contains" ? 2 : 3;
}

export function rankItems(items: PaletteItem[], query: string): PaletteItem[] {
  const q = query.trim().toLowerCase();
  if (q === "") return items.filter((i) => !i.connect).slice(0, 60);
  const qWords = q.split(SPLIT).filter(Boolean);
  const ranked: { item: PaletteItem; kind: Kind; score: number; order: number }[] = [];
  items.forEach((item, order) => {
    const text = (item.search ?? `${item.label} ${item.hint ?? ""} ${item.group}`).toLowerCase();
    const words = text.split(SPLIT).filter(Boolean);
    let kind: Kind | undefined = 0;
    let score = 0;
    for (const w of qWords) {
      const k = wordKind(w, text, words);
      if (k === undefined) { kind = undefined; break; }
      kind = Math.max(kind!, k) as Kind;
      const p = text.indexOf(w);
      if (p >= 0) score += 40 - Math.min(p, 40);
    }
    if (kind !== undefined) score += BASE[kind];
    if (item.userMatch !== undefined) {
      const uk = userKind(item.userMatch);
      if (kind === undefined) { kind = uk; score = BASE[uk]; }
      else if (uk < kind) { score += BASE[uk] - BASE[kind]; kind = uk; }
    }
    if (kind === undefined) return;
    ranked.push({ item, kind, score, order });
  });
  ranked.sort((a, b) => a.kind - b.kind || b.score - a.score || a.order - b.order);
  const strong = ranked.filter((r) => r.kind !== 3);
  const edits = ranked.filter((r) => r.kind === 3).slice(0, 6);
  return [...strong, ...edits].slice(0, 60).map((r) => r.item);
}
