// A seeded generator, so a failing random-input case can be run again.
export function seeded(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const bytes = (n: number) => Uint8Array.from({ length: n }, () => int(256));
  // A copy of `base` with a few bytes changed, cut or grown.
  const mutate = (base: Uint8Array) => {
    let out = Uint8Array.from(base);
    const edits = 1 + int(4);
    for (let i = 0; i < edits; i++) {
      const what = int(3);
      if (what === 0 && out.length) out[int(out.length)] = int(256);
      else if (what === 1) out = out.slice(0, int(out.length + 1));
      else out = Uint8Array.from([...out, ...bytes(int(8))]);
    }
    return out;
  };
  return { next, int, bytes, mutate };
}

export function fromHex(hex: string): Uint8Array {
  return Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
}
