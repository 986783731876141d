// The AI assistant's ticket summary of a session: whether the organisation has it on, the chat
// the technician may send with the request (the newest messages that fit the server's limits),
// and the strict reading of what comes back.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export const CHAT_MESSAGES = 200;
export const CHAT_BYTES = 48 * 1024;
export const SENDER_MOST = 40;

export const AI_OFF = "AI summaries are off. An administrator can set up the AI assistant in Settings.";
export const CHAT_NOTE = "Chat is sent to the AI provider only when you include it.";
export const WAITING = "Writing the summary. This can take up to a minute.";
export const NOTHING_CHANGED = "Nothing recorded changed on this PC.";

export interface AiSwitch { enabled: boolean; includeChat: boolean }
export interface ChatLine { from: string; text: string }
export interface AiSummaryResult { summary: string; changes: string[]; model: string; chatIncluded: boolean; generatedAt: string }

// GET /v1/remote/ai as the session report reads it; an administrator's answer carries more.
export function readAiSwitch(value: unknown): AiSwitch | undefined {
  if (!isObj(value) || typeof value.enabled !== "boolean") return undefined;
  if (value.includeChat !== undefined && typeof value.includeChat !== "boolean") return undefined;
  return { enabled: value.enabled, includeChat: value.includeChat === true };
}

export function readAiSummary(value: unknown): AiSummaryResult | undefined {
  if (!isObj(value)) return undefined;
  const { summary, changes, model, chatIncluded, generatedAt } = value;
  if (typeof summary !== "string" || summary.trim() === "" || typeof model !== "string" || typeof chatIncluded !== "boolean" ||
    typeof generatedAt !== "string" || !Array.isArray(changes) || !changes.every((c) => typeof c === "string")) return undefined;
  return { summary, changes: changes as string[], model, chatIncluded, generatedAt };
}

// The native chat snapshot's messages as the request names their senders; anything unreadable
// in it is left out, and no snapshot at all is no chat.
export function chatLines(snapshot: unknown): ChatLine[] {
  if (!isObj(snapshot) || !Array.isArray(snapshot.messages)) return [];
  const out: ChatLine[] = [];
  for (const m of snapshot.messages) {
    if (!isObj(m) || typeof m.text !== "string") continue;
    out.push({ from: m.local === true ? "technician" : "customer", text: m.text });
  }
  return out;
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

// From the newest message back: at most 200 messages and 48 KiB of UTF-8 of sender and text
// (the sender cut to 40 characters), in the order they were written. The first message that
// does not fit ends the count, so what is sent is always the conversation's unbroken end.
export function trimChat(lines: ChatLine[]): ChatLine[] {
  const kept: ChatLine[] = [];
  let bytes = 0;
  for (let i = lines.length - 1; i >= 0 && kept.length < CHAT_MESSAGES; i--) {
    const from = [...lines[i].from].slice(0, SENDER_MOST).join("");
    const size = utf8Bytes(from) + utf8Bytes(lines[i].text);
    if (bytes + size > CHAT_BYTES) break;
    bytes += size;
    kept.push({ from, text: lines[i].text });
  }
  return kept.reverse();
}

// What "Summarise with AI" posts: the chat only when it is included and something of it fits.
export function summaryRequest(lines: ChatLine[], include: boolean): { chat?: ChatLine[] } {
  const chat = include ? trimChat(lines) : [];
  return chat.length > 0 ? { chat } : {};
}

export const changesText = (changes: string[]) => changes.map((c) => `- ${c}`).join("\n");

export const writtenBy = (r: Pick<AiSummaryResult, "model" | "chatIncluded">) =>
  `Written by ${r.model} from the audit trail${r.chatIncluded ? " and the chat" : ""}. Check it before you file it; it is not saved.`;

export const summariseLabel = (running: boolean, hasResult: boolean) =>
  running ? "Summarising…" : hasResult ? "Summarise again" : "Summarise with AI";
