// The page's side of the native bridge. Inside the desktop program the shell's
// initialisation script installs `__VELMORA__` before any page script runs;
// its presence is the one flag that tells the desktop context from the
// website. Every call names one command with one argument object and resolves
// with the command's JSON result or rejects with its error text.

export type Unlisten = () => void;

export interface NativeMessage { event: string; payload: unknown }

export interface Internals {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: NativeMessage) => void): Promise<Unlisten> | Unlisten;
  // Calls that carry or answer raw bytes go through the program's ipc scheme.
  invokeRaw?(command: string, body: BodyInit, headers?: Record<string, string>): Promise<unknown>;
}

declare global {
  interface Window {
    __VELMORA__?: Internals;
  }
}

function internals(): Internals | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMORA__;
}

export function isDesktop(): boolean {
  return internals() !== undefined;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = internals();
  if (!shell) return Promise.reject("Native commands are only available in the Velmora program");
  try {
    return Promise.resolve(shell.invoke(command, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// A command that answers raw bytes (`next_video`, `next_audio`): the bytes, or
// null when the command answered nothing.
export async function invokeBytes(command: string, args: Record<string, unknown> = {}): Promise<Uint8Array | null> {
  const shell = internals();
  if (!shell?.invokeRaw) throw "Native commands are only available in the Velmora program";
  const reply = await shell.invokeRaw(command, JSON.stringify(args), { "content-type": "application/json" });
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  return null;
}

// Returns the function that stops listening; it may be called before the
// shell finished registering, in which case the registration is undone as
// soon as it completes. Its `ready` settles once the shell has registered it
// (or refused to).
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten & { ready: Promise<void> } {
  const shell = internals();
  if (!shell) return Object.assign(() => {}, { ready: Promise.resolve() });
  let stopped = false;
  let stop: Unlisten | undefined;
  const ready = Promise.resolve(shell.listen(event, (message) => { if (!stopped) handler(message?.payload as T); }))
    .then((fn) => { if (stopped) fn(); else stop = fn; })
    .catch(() => {});
  return Object.assign(() => { stopped = true; stop?.(); }, { ready });
}

// The webview's zoom is a shell operation like any other command.
export async function setZoom(factor: number): Promise<void> {
  if (!internals()) return;
  try { await invoke("webview:set_webview_zoom", { value: factor }); } catch { /* zoom is a nicety */ }
}

// Page-level events between the page's own modules.
export function emit(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function onEvent<T = unknown>(name: string, handler: (detail: T) => void): Unlisten {
  const fn = (e: Event) => handler((e as CustomEvent).detail as T);
  window.addEventListener(name, fn);
  return () => window.removeEventListener(name, fn);
}

// A command whose argument is a raw body (`recording_append`); its JSON answer.
export async function invokeBody(command: string, body: Blob, headers: Record<string, string>): Promise<unknown> {
  const shell = internals();
  if (!shell?.invokeRaw) throw "Native commands are only available in the Velmora program";
  return shell.invokeRaw(command, body, headers);
}
