// The chat feed: one per session and page. Every window of the program that
// shows a session's chat shares one conversation state; one page at a time (the
// holder of a named lock) asks the native side for it, and passes what it heard
// to the others over a broadcast channel. A page that hears nothing for a while
// asks by itself, so a closed leader is replaced at once.
import { invoke } from "./bridge";
import { errorText } from "./errors";

export interface ChatMessage { sequence: number; local: boolean; text: string }
export interface ChatSnapshot { sessionId: string; peer: string; active: boolean; messages: ChatMessage[] }

export const POLL_MS = 750;
export const TAKEOVER_MS = 2500;
export const MESSAGE_LIMIT = 2000;

export const channelName = (sessionId: string) => `tarnis.chat.${sessionId}`;
export const seenKey = (sessionId: string) => `tarnis.chatSeen.${sessionId}`;

// A reply that is not an object with a `messages` list counts as no snapshot.
export function readSnapshot(value: unknown): ChatSnapshot | undefined {
  if (!value || typeof value !== "object") return undefined;
  const v = value as Partial<ChatSnapshot>;
  if (!Array.isArray(v.messages)) return undefined;
  return v as ChatSnapshot;
}

export const lastSequence = (chat: ChatSnapshot | undefined) => {
  const m = chat?.messages;
  return m && m.length ? Number(m[m.length - 1].sequence) || 0 : 0;
};

export const signature = (chat: ChatSnapshot | undefined) =>
  chat ? [chat.peer, chat.active, chat.messages.length, lastSequence(chat)].join("|") : "";

export function unreadCount(chat: ChatSnapshot | undefined, seen: number): number {
  return chat ? chat.messages.filter((m) => !m.local && Number(m.sequence) > seen).length : 0;
}

function storage(): Storage | undefined {
  try { return window.localStorage; } catch { return undefined; }
}

function readSeen(sessionId: string): number {
  try {
    const n = Number(storage()?.getItem(seenKey(sessionId)) ?? "0");
    return Number.isFinite(n) ? n : 0;
  } catch { return 0; }
}

type Listener = () => void;

export class ChatFeed {
  chat: ChatSnapshot | undefined;
  error = "";
  seen = 0;
  private listeners = new Set<Listener>();
  private users = 0;
  private pollers = 0;
  private polling = false;
  leading = false;
  private heard = 0;
  private running = false;
  private notified = "";
  private channel: BroadcastChannel | undefined;
  private lockAbort: AbortController | undefined;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private watchTimer: ReturnType<typeof setInterval> | undefined;
  private onStorage = (e: StorageEvent) => {
    if (e.key !== seenKey(this.sessionId)) return;
    const n = Number(e.newValue ?? "0");
    this.seen = Number.isFinite(n) ? n : 0;
    this.notify();
  };

  constructor(readonly sessionId: string) {}

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    if (this.users++ === 0) this.start();
    return () => {
      this.listeners.delete(listener);
      if (--this.users === 0) this.stop();
      this.release();
    };
  }

  addPoller(): () => void {
    if (this.pollers++ === 0 && this.users > 0) this.startPolling();
    return () => {
      if (--this.pollers === 0) this.stopPolling();
      this.release();
    };
  }

  // A feed nobody holds leaves the page's feeds: a view that comes back starts a new one, which
  // asks for the conversation afresh, as a feed does whenever its first view comes.
  private release(): void {
    if (this.users === 0 && this.pollers === 0 && feeds.get(this.sessionId) === this) feeds.delete(this.sessionId);
  }

  async refresh(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      const reply = await invoke("chat_snapshot", { id: this.sessionId });
      if (this.users > 0) this.take(readSnapshot(reply), "");
    } catch (e) {
      this.take(this.chat ? { ...this.chat, active: false } : undefined, errorText(e));
    } finally {
      this.running = false;
      this.heard = Date.now();
      try { this.channel?.postMessage({ chat: this.chat, error: this.error }); } catch { /* the others poll on their own */ }
    }
  }

  markSeen(): void {
    const last = lastSequence(this.chat);
    const stored = readSeen(this.sessionId);
    if (last <= Math.max(stored, this.seen)) {
      if (stored > this.seen) { this.seen = stored; this.notify(); }
      return;
    }
    try { storage()?.setItem(seenKey(this.sessionId), String(last)); } catch { /* seen in this page only */ }
    this.seen = last;
    this.notify();
  }

  async send(text: string): Promise<void> {
    await invoke("chat_send", { id: this.sessionId, text });
    await this.refresh();
  }

  private start(): void {
    this.heard = Date.now();
    this.chat = undefined;
    this.error = "";
    this.notified = "";
    this.seen = readSeen(this.sessionId);
    if (typeof BroadcastChannel !== "undefined") {
      try {
        this.channel = new BroadcastChannel(channelName(this.sessionId));
        this.channel.onmessage = (e: MessageEvent) => {
          const data = (e.data ?? {}) as { hello?: boolean; chat?: unknown; error?: unknown };
          if (data.hello) {
            if (this.leading) this.channel?.postMessage({ chat: this.chat, error: this.error });
            return;
          }
          this.heard = Date.now();
          this.take(readSnapshot(data.chat), typeof data.error === "string" ? data.error : "");
        };
        this.channel.postMessage({ hello: true });
      } catch { this.channel = undefined; }
    }
    window.addEventListener("storage", this.onStorage);
    if (this.pollers > 0) this.startPolling();
  }

  private stop(): void {
    this.stopPolling();
    this.channel?.close();
    this.channel = undefined;
    window.removeEventListener("storage", this.onStorage);
  }

  private startPolling(): void {
    if (this.polling) return;
    this.polling = true;
    const lead = () => {
      if (!this.polling) return;
      this.leading = true;
      void this.refresh();
      this.pollTimer = setInterval(() => { void this.refresh(); }, POLL_MS);
    };
    const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
    if (locks) {
      const abort = new AbortController();
      this.lockAbort = abort;
      // Held until polling stops, which aborts the request and so lets the lock go.
      locks.request(channelName(this.sessionId), { signal: abort.signal }, () => new Promise<void>((release) => {
        lead();
        abort.signal.addEventListener("abort", () => release());
      })).catch(() => {});
    } else {
      lead();
    }
    this.watchTimer = setInterval(() => {
      if (!this.leading && Date.now() - this.heard > TAKEOVER_MS) void this.refresh();
    }, POLL_MS);
  }

  private stopPolling(): void {
    this.polling = false;
    this.lockAbort?.abort();
    this.lockAbort = undefined;
    clearInterval(this.pollTimer);
    clearInterval(this.watchTimer);
    this.pollTimer = this.watchTimer = undefined;
    this.leading = false;
  }

  // A snapshot older than the one held (an old reply) changes nothing: the feed never goes back.
  private take(chat: ChatSnapshot | undefined, error: string): void {
    if (chat && this.chat && lastSequence(chat) < lastSequence(this.chat)) return;
    this.chat = chat;
    this.error = error;
    this.notify();
  }

  private notify(): void {
    const now = `${signature(this.chat)}\u0000${this.error}\u0000${this.seen}`;
    if (now === this.notified) return;
    this.notified = now;
    for (const l of [...this.listeners]) l();
  }
}

const feeds = new Map<string, ChatFeed>();

export function chatFeed(sessionId: string): ChatFeed {
  let feed = feeds.get(sessionId);
  if (!feed) feeds.set(sessionId, (feed = new ChatFeed(sessionId)));
  return feed;
}
