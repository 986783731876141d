// Small text forms shared by the views.

// The one sanitiser for text that comes from the server or the remote side:
// control, zero-width, separator, bidirectional-override and invisible
// formatting characters become spaces, so a name can neither reorder nor hide
// what is shown next to it, nor glue two words into one; runs of white space
// fold into one and the ends are trimmed. Very long texts are cut.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/g;

export function cleanText(value: unknown, max = 500): string {
  if (value == null) return "";
  const text = String(value).replace(HIDDEN, " ").replace(/\s+/g, " ").trim();
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

export interface ReplacedPc { name?: string | null; reason?: string | null }

export function replacesText(replaced: ReplacedPc): string {
  const name = replaced.name ? cleanText(replaced.name) : "";
  const suffix = replaced.reason === "tpm" ? " (identity lost after a TPM reset)" : name ? " (identity lost)" : "";
  return `Replaces ${name || "an unknown PC"}${suffix}`;
}

export function shortDateTime(value: Date | string | number): string {
  return new Date(value).toLocaleString(undefined, {
    month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
  });
}

export function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

export function age(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} days ago`;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// Names compared the way people read them: numbers by value, case ignored.
export const byName = (a: string, b: string) =>
  a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" });
