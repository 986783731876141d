// The front-end's client of the organisation's server: through the native
// `api_request` command in the desktop program, directly over HTTPS on the
// website. Both report the same page events and throw `ApiError` for refusals.
import { emit, invoke, isDesktop } from "./bridge";
import { ApiError, parseApiErrorText } from "./errors";

export const SIGNED_OUT = "tarnis-signed-out";
export const RECONNECTING = "tarnis-reconnecting";
export const RECONNECTED = "tarnis-reconnected";
export const API_FAILED = "tarnis-api-failed";

// "Retry-After" as whole seconds between 1 and 900; anything unreadable is 10.
export function retryAfterSeconds(header: string | null | undefined, now: number = Date.now()): number {
  const hold = (s: number) => Math.min(900, Math.max(1, Math.ceil(s)));
  if (header == null) return 10;
  const text = header.trim();
  if (/^\d+$/.test(text)) return hold(Number(text));
  if (/^\d|^-/.test(text)) return 10;
  const at = Date.parse(text);
  return Number.isNaN(at) ? 10 : hold((at - now) / 1000);
}

export interface Transport {
  desktop: boolean;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  fetch: typeof fetch;
  emit: (name: string, detail?: unknown) => void;
  now: () => number;
}

export class ApiClient {
  private reconnecting = false;
  private cache = new Map<string, { tag: string; text: string }>();

  constructor(private readonly t: Transport) {}

  signedOut(): void {
    this.cache.clear();
  }

  private succeeded(): void {
    if (this.reconnecting) {
      this.reconnecting = false;
      this.t.emit(RECONNECTED);
    }
  }

  async request<T = unknown>(path: string, method = "GET", body?: unknown): Promise<T> {
    return (this.t.desktop ? this.viaNative(path, method, body) : this.viaBrowser(path, method, body)) as Promise<T>;
  }

  private async viaNative(path: string, method: string, body: unknown): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await this.t.invoke("api_request", { path, method, body: body === undefined ? null : body });
    } catch (failure) {
      const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure);
      if (text.includes("AUTH_REQUIRED:")) this.t.emit(SIGNED_OUT);
      const api = parseApiErrorText(text);
      if (!api) throw failure;
      if (api.status >= 500) this.t.emit(API_FAILED, { method, path, status: api.status });
      let code: string | undefined;
      if (api.status === 503 && /reconnecting to its database/i.test(api.message)) {
        this.reconnecting = true;
        code = "database_unavailable";
        this.t.emit(RECONNECTING, { seconds: 10 });
      }
      throw new ApiError(api.message, api.status, code);
    }
    this.succeeded();
    return reply ?? null;
  }

  private async viaBrowser(path: string, method: string, body: unknown): Promise<unknown> {
    const headers: Record<string, string> = { "Content-Type": "application/json", "X-Tarnis": "1" };
    const cached = method === "GET" ? this.cache.get(path) : undefined;
    if (cached) headers["If-None-Match"] = cached.tag;
    const reply = await this.t.fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (reply.status === 304 && cached) {
      this.succeeded();
      return parse(cached.text);
    }
    if (!reply.ok) {
      if (reply.status >= 500) this.t.emit(API_FAILED, { method, path, status: reply.status });
      if (reply.status === 401) { this.t.emit(SIGNED_OUT); this.cache.clear(); }
      let data: Record<string, unknown> = {};
      try {
        const parsed = JSON.parse(await reply.text());
        if (parsed && typeof parsed === "object") data = parsed as Record<string, unknown>;
      } catch { /* an unreadable body counts as empty */ }
      if (reply.status === 503 && data.error === "database_unavailable") {
        this.reconnecting = true;
        this.t.emit(RECONNECTING, { seconds: retryAfterSeconds(reply.headers.get("Retry-After"), this.t.now()) });
      }
      const message = typeof data.message === "string" ? data.message
        : reply.status === 401 ? "Sign in to continue" : `Request failed (${reply.status})`;
      throw new ApiError(message, reply.status, typeof data.error === "string" ? data.error : undefined, data);
    }
    this.succeeded();
    const text = await reply.text();
    if (method === "GET") {
      const tag = reply.headers.get("ETag");
      if (tag) this.cache.set(path, { tag, text }); else this.cache.delete(path);
    }
    return parse(text);
  }
}

function parse(text: string): unknown {
  return text.trim() === "" ? null : JSON.parse(text);
}

let shared: ApiClient | undefined;

function client(): ApiClient {
  if (!shared) {
    shared = new ApiClient({
      desktop: isDesktop(),
      invoke: (c, a) => invoke(c, a),
      fetch: (...a) => fetch(...a),
      emit,
      now: () => Date.now(),
    });
    window.addEventListener(SIGNED_OUT, () => shared?.signedOut());
  }
  return shared;
}

export function apiRequest<T = unknown>(path: string, method = "GET", body?: unknown): Promise<T> {
  return client().request<T>(path, method, body);
}
