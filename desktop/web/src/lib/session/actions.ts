// In-session actions that the server carries out and the view follows by polling.
import { errorText } from "../errors";

export const SAS_POLLS = 90;
export const SAS_POLL_MS = 500;

type Api = <T>(path: string, method?: string, body?: unknown) => Promise<T>;

// Ctrl+Alt+Delete through the server; says how it went unless the view went meanwhile.
export async function requestCtrlAltDelete(api: Api, sessionId: string, alive: () => boolean, status: (t: string) => void): Promise<void> {
  status("Requesting Ctrl+Alt+Delete…");
  const base = `/v1/remote/sessions/${encodeURIComponent(sessionId)}/actions`;
  try {
    const action = await api<{ id: string }>(base, "POST", { kind: "sas" });
    for (let i = 0; i < SAS_POLLS; i++) {
      await new Promise((r) => setTimeout(r, SAS_POLL_MS));
      if (!alive()) return;
      const state = await api<{ state?: string; detail?: string }>(`${base}/${encodeURIComponent(action.id)}`);
      if (!alive()) return;
      if (state?.state === "completed") { status("Ctrl+Alt+Delete request sent to Windows"); return; }
      if (state?.state === "failed") { status(state.detail || "Windows could not send Ctrl+Alt+Delete"); return; }
    }
    status("Ctrl+Alt+Delete request expired");
  } catch (e) {
    if (alive()) status(errorText(e));
  }
}
