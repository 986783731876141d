import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";

export interface HostAppProps { mode: string; server: string; platform: string }

// The run-once support and Host set-up views are built separately; the window
// keeps its title and says what it is for.
export default function HostApp({ mode }: HostAppProps) {
  useEffect(() => watchTheme(), []);
  return (
    <main class="host-page">
      <div class="host-card">
        <h1>{mode === "pellwin" ? "Velmora support" : "Velmora Host"}</h1>
        <p class="muted">This computer's support view is not available in this version of Velmora.</p>
      </div>
    </main>
  );
}
