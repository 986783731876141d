import { useEffect, useMemo, useState } from "preact/hooks";
import { invoke, listen } from "../lib/bridge";
import { watchTheme } from "../lib/display";
import { launchedFor } from "../lib/session/launched";
import { PlacementKeeper, placementKey, type WindowState } from "../lib/session/placement";
import type { OpenSession } from "../lib/session/record";
import SessionView, { type PopoutActions } from "./session/SessionView";

interface Details { name?: unknown; reason?: unknown; hostId?: unknown; events?: unknown }

function storage(): Storage | undefined {
  try { return window.localStorage; } catch { return undefined; }
}

// The session record of a session window, built from what the native side holds.
export function windowRecord(id: string, details: Details, store: Storage | undefined): OpenSession {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const record: OpenSession = { id, name: text(details.name) || "Live session", reason: text(details.reason), control: true, autoReconnect: false };
  if (typeof details.hostId === "string" && details.hostId) record.hostId = details.hostId;
  const launched = store ? launchedFor(store, id) : undefined;
  if (launched) record.launched = launched;
  return record;
}

export function windowTitle(name: string, screen: number | undefined): string {
  return screen === undefined ? `${name} – Velmora` : `${name} – Screen ${screen + 1} – Velmora`;
}

async function windowState(): Promise<WindowState> {
  const [fullscreen, maximized, position, size] = await Promise.all([
    invoke<boolean>("window:is_fullscreen"), invoke<boolean>("window:is_maximized"),
    invoke<{ x: number; y: number }>("window:outer_position"), invoke<{ width: number; height: number }>("window:inner_size"),
  ]);
  return { fullscreen: fullscreen === true, maximized: maximized === true, x: position.x, y: position.y, width: size.width, height: size.height };
}

// The page of pop-out session windows and screen windows.
export default function SessionWindow({ sessionId, screen }: { sessionId: string; screen?: number }) {
  useEffect(() => watchTheme(), []);
  const [record, setRecord] = useState<OpenSession | null | undefined>(undefined);

  useEffect(() => {
    invoke<Details>("session_view", { id: sessionId }).then(
      (d) => setRecord(d && Array.isArray(d.events) ? windowRecord(sessionId, d, storage()) : null),
      () => setRecord(null),
    );
    return listen<{ sessionId?: string; event?: { type?: string; message?: unknown } }>("session-event", (p) => {
      if (p?.sessionId !== sessionId || p.event?.type !== "ended") return;
      const message = typeof p.event.message === "string" && p.event.message ? p.event.message : "Session ended";
      setRecord((r) => (r ? { ...r, ended: message } : r));
    });
  }, [sessionId]);

  useEffect(() => { if (record) document.title = windowTitle(record.name, screen); }, [record?.name]);

  // The window's place is kept per Host (and per screen) once it has settled.
  const key = record ? placementKey(record.hostId, record.name, screen) : undefined;
  useEffect(() => {
    if (!key) return;
    const keeper = new PlacementKeeper(storage(), key, windowState);
    let x = window.screenX, y = window.screenY;
    const moved = () => keeper.moved();
    const watchMove = setInterval(() => {
      if (window.screenX !== x || window.screenY !== y) { x = window.screenX; y = window.screenY; keeper.moved(); }
    }, 250);
    window.addEventListener("resize", moved);
    keeper.moved();
    return () => { clearInterval(watchMove); window.removeEventListener("resize", moved); keeper.dispose(); };
  }, [key]);

  const actions: PopoutActions = useMemo(() => ({
    dock: () => (screen === undefined ? invoke("dock_session", { id: sessionId }) : invoke("dock_screen", { id: sessionId, screen })).then(() => {}),
    fullScreen: async () => {
      const on = await invoke<boolean>("window:is_fullscreen");
      await invoke("window:set_fullscreen", { value: on !== true });
    },
  }), [sessionId, screen]);

  if (record === undefined) return null;
  if (record === null) {
    return (
      <main class="popout-page">
        <h1>This session is not here</h1>
        <p class="muted">It has ended or moved back to its tab in the main Velmora window. Close this window.</p>
      </main>
    );
  }
  const restart = (reboot: boolean) => () => { invoke("session_restarting", reboot ? { id: sessionId, reboot: true } : { id: sessionId }).catch(() => {}); };
  return (
    <main class="popout-session" aria-label={`Live session with ${record.name}`}>
      <SessionView session={record} onlyScreen={screen} popout={actions}
        onRestart={restart(false)} onReboot={record.launched ? undefined : restart(true)} />
    </main>
  );
}
