// The live session's settings in web storage; a storage failure reads as the
// default and a failed write keeps the choice for this view only.
import type { MaxFps, Quality } from "./types";

export function stored(key: string): string | null {
  try { return localStorage.getItem(key); } catch { return null; }
}

export function store(key: string, value: string): void {
  try { localStorage.setItem(key, value); } catch { /* the choice holds for this view */ }
}

export function readQuality(): Quality {
  const v = stored("tarnis.quality");
  return v === "smooth" || v === "sharp" ? v : "auto";
}

export function readMaxFps(): MaxFps {
  const v = Number(stored("tarnis.maxFps"));
  return v === 30 || v === 15 ? v : 60;
}

export const readKeyboardLock = () => stored("tarnis.keyboardLock") !== "off";
