// Display settings kept in local storage and followed live by every window.
import { isDesktop, setZoom } from "./bridge";

export type ThemeChoice = "light" | "dark" | "system";
export type TextSize = "standard" | "large" | "larger";
export type Density = "compact" | "comfortable";

function read(storage: Storage | undefined, key: string): string | null {
  try { return storage?.getItem(key) ?? null; } catch { return null; }
}

export function write(storage: Storage | undefined, key: string, value: string): void {
  try { storage?.setItem(key, value); } catch { /* storage may be unavailable */ }
}

const local = (): Storage | undefined => (typeof localStorage === "undefined" ? undefined : localStorage);

export function themeChoice(storage = local()): ThemeChoice {
  const v = read(storage, "theme");
  return v === "light" || v === "dark" ? v : "system";
}

export function nextTheme(choice: ThemeChoice): ThemeChoice {
  return choice === "light" ? "dark" : choice === "dark" ? "system" : "light";
}

export function isDark(choice: ThemeChoice, systemPrefersDark: boolean): boolean {
  return choice === "dark" || (choice === "system" && systemPrefersDark);
}

export function textSize(storage = local()): TextSize {
  const v = read(storage, "textSize");
  return v === "large" || v === "larger" ? v : "standard";
}

export const ZOOM: Record<TextSize, number> = { standard: 1, large: 1.15, larger: 1.3 };

export function density(storage = local()): Density {
  return read(storage, "density") === "compact" ? "compact" : "comfortable";
}

const DISPLAY_KEYS = new Set(["theme", "textSize", "density"]);

function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

export function applyDisplaySettings(): void {
  document.documentElement.dataset.density = density();
  if (isDesktop()) void setZoom(ZOOM[textSize()]);
}

export function applyTheme(): void {
  document.documentElement.dataset.theme = isDark(themeChoice(), prefersDark()) ? "dark" : "light";
}

export function setThemeChoice(choice: ThemeChoice): void {
  write(local(), "theme", choice);
  applyTheme();
}

export function watchTheme(): () => void {
  applyTheme();
  applyDisplaySettings();
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || DISPLAY_KEYS.has(e.key)) { applyTheme(); applyDisplaySettings(); }
  };
  window.addEventListener("storage", onStorage);
  const media = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : undefined;
  media?.addEventListener("change", applyTheme);
  return () => {
    window.removeEventListener("storage", onStorage);
    media?.removeEventListener("change", applyTheme);
  };
}
