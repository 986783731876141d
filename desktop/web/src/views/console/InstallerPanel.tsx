import { Check, Copy, Download } from "lucide-preact";
import { invoke, isDesktop } from "../../lib/bridge";

export type InstallerItem = "link" | "script";

export interface InstallerPanelProps {
  link: string;
  script: string;
  busy: boolean;
  copied: InstallerItem | "";
  copy: (item: InstallerItem, text: string) => void;
  byHand: string;
  linkHint: string;
  rmm: string;
}

// In the program the download opens in the browser: the page itself never navigates away.
const openDownload = (e: Event, link: string) => {
  if (!isDesktop()) return;
  e.preventDefault();
  invoke("open_download", { file: link.slice(link.lastIndexOf("/") + 1) }).catch(() => {});
};

// The Host setup link and the management tool's script for one client (or for no client).
export function InstallerPanel(p: InstallerPanelProps) {
  const copied = (item: InstallerItem, label: string) => p.copied === item
    ? <><Check size={14} aria-hidden="true" /> Copied</> : <><Copy size={14} aria-hidden="true" /> {label}</>;
  return (
    <>
      <section class="installer-panel" aria-label="Installer for this client">
        <p><strong>Installing by hand?</strong> {p.byHand}</p>
        <label class="label">Download link
          <input class="field code" readOnly value={p.link} onFocus={(e) => (e.currentTarget as HTMLInputElement).select()} />
        </label>
        <div class="actions">
          <button type="button" class="button primary" disabled={p.busy} onClick={() => p.copy("link", p.link)}>{copied("link", "Copy download link")}</button>
          <a class="button" href={p.link} download onClick={(e) => openDownload(e, p.link)}>
            <Download size={14} aria-hidden="true" /> Download installer for this client
          </a>
        </div>
        <p class="hint">{p.linkHint}</p>
      </section>
      <section class="installer-panel" aria-label="RMM deployment for this client">
        <p><strong>Deploying from an RMM?</strong> {p.rmm}</p>
        <textarea class="field code" readOnly rows={8} aria-label="RMM install script" value={p.script} />
        <div class="actions">
          <button type="button" class="button" disabled={p.busy} onClick={() => p.copy("script", p.script)}>{copied("script", "Copy RMM script")}</button>
        </div>
      </section>
    </>
  );
}
