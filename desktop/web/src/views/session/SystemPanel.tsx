// The session's system information: the PC's latest inventory report as the system card,
// asked for again every minute while the page is visible.
import { useEffect, useState } from "preact/hooks";
import { X } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { age, cleanText } from "../../lib/format";
import { systemFacts, systemPills } from "../../lib/systemInfo";

const REFRESH_MS = 60_000;
const AGE_MS = 30_000;

interface Report { data: Record<string, unknown> | null; updatedAt?: number; online: boolean; publicIp?: string }

export function SystemCard({ report }: { report: Report }) {
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    const timer = setInterval(() => setNow(Math.floor(Date.now() / 1000)), AGE_MS);
    return () => clearInterval(timer);
  }, []);
  const when = report.updatedAt ? age(Math.max(0, now - report.updatedAt)) : undefined;
  return (
    <section class="system-card" aria-label="System">
      <header class="inline">
        <h3>System</h3>
        {report.data && when && (report.online
          ? <span class="muted">Updated {when}</span>
          : <span class="muted" title={new Date((report.updatedAt ?? 0) * 1000).toLocaleString()}>Last reported {when}</span>)}
      </header>
      {!report.data ? <p class="muted">Not reported yet. Hosts report within a few minutes of starting.</p> : (
        <>
          <div class="badges" role="group" aria-label="Warnings">
            {systemPills(report.data).map((p) => <span key={p.text} class={`badge ${p.tone}`}>{p.text}</span>)}
          </div>
          <dl class="facts">
            {systemFacts(report.data, report.publicIp).map((f) => (
              <>
                <dt key={`${f.label}-t`}>{f.label}</dt>
                <dd key={`${f.label}-d`}>
                  {f.lines ? f.lines.map((line) => (
                    <div key={line.text} class={line.low ? "low" : ""}>{cleanText(line.text)}{line.low ? " · low" : ""}</div>
                  )) : f.list ? (
                    <details><summary>{cleanText(f.text)}</summary><ul class="plain">{f.list.map((t) => <li key={t}>{cleanText(t)}</li>)}</ul></details>
                  ) : cleanText(f.text).split("\n").map((line) => <div key={line}>{line}</div>)}
                </dd>
              </>
            ))}
          </dl>
        </>
      )}
    </section>
  );
}

export function SystemPanel({ hostId, onClose }: { hostId: string | null | undefined; onClose: () => void }) {
  const [report, setReport] = useState<Report | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!hostId) return;
    let live = true;
    const load = async () => {
      if (document.visibilityState === "hidden") return;
      try {
        const hosts = await apiRequest<unknown>("/v1/remote/hosts");
        const host = Array.isArray(hosts) ? hosts.find((h) => (h as { id?: unknown })?.id === hostId) as Record<string, unknown> | undefined : undefined;
        const inventory = host?.inventory as { data?: unknown; updatedAt?: unknown; publicIp?: unknown } | null | undefined;
        const data = typeof inventory?.data === "object" && inventory.data !== null ? inventory.data as Record<string, unknown> : null;
        if (!live) return;
        setReport({ data, updatedAt: typeof inventory?.updatedAt === "number" ? inventory.updatedAt : undefined, online: host?.online === true,
          publicIp: typeof inventory?.publicIp === "string" ? inventory.publicIp : undefined });
        setError(undefined);
      } catch (e) { if (live) setError(errorText(e)); }
    };
    void load();
    const timer = setInterval(() => void load(), REFRESH_MS);
    return () => { live = false; clearInterval(timer); };
  }, [hostId]);
  return (
    <aside class="system-panel" aria-label="System information">
      <header class="manage-head">
        <h2>System information</h2>
        <button type="button" class="icon-button" aria-label="Close system information" title="Close system information" onClick={onClose}><X size={16} /></button>
      </header>
      {!hostId ? <p class="muted">Not available for this session.</p> : (
        <>
          {error && <div class="alert danger" role="alert">{error}</div>}
          {report ? <SystemCard report={report} /> : !error && <p class="muted">Loading…</p>}
        </>
      )}
    </aside>
  );
}
