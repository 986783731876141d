import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";

export default function InstalledHost({ launchedForSession }: { launchedForSession: boolean }) {
  useEffect(() => watchTheme(), []);
  return (
    <main class="host-page" data-session-bar={String(launchedForSession)}>
      <div class="host-card">
        <h1>Velmora Host</h1>
        <p class="muted">The Host's status is not available in this version of Velmora.</p>
      </div>
    </main>
  );
}
