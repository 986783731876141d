// Seeded random input for the readers' tests: the same seed gives the same values on every run.
export function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s / 2 ** 32; };
}

// A JSON-like value: nulls, flags, numbers a server should never send (NaN, huge, negative,
// fractional), odd texts, lists, and objects with some of `keys`, nested to a few levels;
// `leaf` is what the deepest levels hold besides numbers.
export function jsonLike(r: () => number, keys: string[], leaf = "x", depth = 0): unknown {
  const pick = Math.floor(r() * 9);
  if (depth > 3) return pick < 4 ? Math.floor(r() * 2e3) - 100 : leaf;
  switch (pick) {
    case 0: return null;
    case 1: return r() < 0.5;
    case 2: return Math.floor(r() * 300) - 50;
    case 3: return [NaN, Infinity, -1, 1e300, 2 ** 53, 0.5][Math.floor(r() * 6)];
    case 4: return ["", leaf, "\u0000", "x".repeat(600)][Math.floor(r() * 4)];
    case 5: case 6: return Array.from({ length: Math.floor(r() * 5) }, () => jsonLike(r, keys, leaf, depth + 1));
    default: {
      const o: Record<string, unknown> = {};
      for (const k of keys) if (r() < 0.5) o[k] = jsonLike(r, keys, leaf, depth + 1);
      return o;
    }
  }
}
