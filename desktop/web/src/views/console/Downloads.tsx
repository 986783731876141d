import { useEffect, useState } from "preact/hooks";
import { Apple, Download as DownloadIcon, Eye, LifeBuoy, Monitor, ShieldCheck } from "lucide-preact";
import { invoke, isDesktop } from "../../lib/bridge";
import {
  CATALOGUE, CHOICES, MAC_HOST_FILE, detectSystem, downloadAvailable, downloadUrl, fileLine, otherSystem, otherSystemInUse, signatureLine,
  systemLine, systemName, systemOf, wantOf, withQuery, type Download, type System, type Want,
} from "../../lib/downloads";
import { errorText } from "../../lib/errors";
import { Alert } from "./common";

const ICONS = { pellwin: LifeBuoy, host: ShieldCheck, viewer: Eye } as const;

interface Shared { origin: string; desktop: boolean; setError: (t: string) => void }

function DownloadLink({ file, label, primary, origin, desktop, setError }: Shared & { file: string; label: string; primary?: boolean }) {
  const url = downloadUrl(origin, file);
  return (
    <a class={`button ${primary ? "primary" : ""}`} href={url} onClick={(e) => {
      if (!desktop) return;
      e.preventDefault();
      invoke("open_download", { file }).catch((x) => setError(`The download could not be opened: ${errorText(x)}`));
    }}><DownloadIcon size={16} aria-hidden="true" /> {label}</a>
  );
}

function HelpLink({ page, origin, desktop, setError }: Shared & { page: string }) {
  const url = `${origin.replace(/\/+$/, "")}/support/${page}.html`;
  return (
    <a href={url} target="_blank" rel="noreferrer" onClick={(e) => {
      if (!desktop) return;
      e.preventDefault();
      invoke("open_help", { page }).catch(() => setError(`Your browser could not be opened. The guide is at ${url}`));
    }}>Show me how</a>
  );
}

function Steps({ d }: { d: Download }) {
  return <ol class="steps">{d.steps.map(([title, text]) => <li key={title}><strong>{title}</strong> {text}</li>)}</ol>;
}

function Card(p: Shared & { d: Download; missing: boolean }) {
  const { d } = p;
  const [steps, setSteps] = useState(false);
  const Icon = ICONS[d.want];
  const copy = () => {
    navigator.clipboard.writeText(downloadUrl(p.origin, d.file))
      .catch(() => p.setError("Could not copy automatically. Right-click the download button and copy its link."));
  };
  return (
    <article class="panel download-card" aria-label={d.title}>
      <header><Icon size={20} aria-hidden="true" /> <span class="pill">{p.missing ? "Coming soon" : d.badge}</span></header>
      <h3>{d.title}</h3>
      <p class="muted">{d.audience}</p>
      <p>{d.description}</p>
      <p class="hint">{signatureLine(d.system)}</p>
      <p class="hint">File: {d.file}</p>
      <div class="actions">
        {!p.missing && <DownloadLink {...p} file={d.file} label="Download" primary />}
        {!p.missing && d.secondary && <DownloadLink {...p} file={d.secondary.file} label={d.secondary.file} />}
        {!p.missing && <button type="button" class="button" aria-label={`Copy ${d.title} download link`} onClick={copy}>Copy link</button>}
        <button type="button" class="text-button" aria-expanded={steps} onClick={() => setSteps(!steps)}>How to install</button>
        {d.help && <HelpLink {...p} page={d.help} />}
      </div>
      {steps && <Steps d={d} />}
    </article>
  );
}

// The downloads page: a guide for one need on one system, then every download of that system.
export function DownloadsPage({ variant, origin }: { variant: "console" | "public"; origin: string }) {
  const desktop = isDesktop();
  const [detected] = useState<System>(() => detectSystem(navigator.platform ?? "", navigator.userAgent ?? ""));
  const [inUse] = useState(() => otherSystemInUse(navigator.platform ?? "", navigator.userAgent ?? ""));
  const [system, setSystem] = useState<System>(() => systemOf(location.search, detected));
  const [want, setWant] = useState<Want | undefined>(() => wantOf(location.search));
  const [macHost, setMacHost] = useState<boolean | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const shared: Shared = { origin, desktop, setError };

  useEffect(() => { void downloadAvailable(MAC_HOST_FILE, desktop, origin).then(setMacHost); }, [origin]);

  const choose = (s: System) => {
    setSystem(s);
    history.replaceState(history.state, "", withQuery(location.href, "os", s));
  };
  const pick = (w: Want) => {
    setWant(w);
    history.replaceState(history.state, "", withQuery(location.href, "want", w));
  };
  const missing = (d: Download) => d.system === "mac" && d.want === "host" && macHost === false;
  const chosen = want ? CHOICES.find((c) => c.want === want)! : undefined;
  const guide = want ? CATALOGUE.find((d) => d.want === want && d.system === system)! : undefined;
  const other = otherSystem(system);
  const tabKeys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    choose(other);
    (e.currentTarget as HTMLElement).parentElement?.querySelector<HTMLElement>(`[data-system="${other}"]`)?.focus();
  };

  return (
    <div class="downloads-page stack">
      {variant === "public" && (
        <header class="downloads-head">
          <p class="eyebrow">VELMORA BY CALDRITH</p>
          <h1>Get Velmora</h1>
          <p class="muted">Remote help for Windows and Mac: get help now, help someone else, or keep a computer ready for your IT team.</p>
        </header>
      )}
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      <div role="tablist" aria-label="System">
        {(["windows", "mac"] as const).map((s) => (
          <button key={s} type="button" class="tab" role="tab" data-system={s} aria-selected={system === s} tabIndex={system === s ? 0 : -1}
            onClick={() => choose(s)} onKeyDown={tabKeys}>
            {s === "mac" ? <Apple size={16} aria-hidden="true" /> : <Monitor size={16} aria-hidden="true" />} {s === "mac" ? "macOS" : "Windows"}
          </button>
        ))}
      </div>
      <p class="muted">{systemLine(system, detected, inUse)}</p>

      <section class="stack" aria-label="What do you need to do?">
        <h2>What do you need to do?</h2>
        <p class="muted">Tap one. We will show you the right download and three easy steps.</p>
        <div class="choice-grid">
          {CHOICES.map((c) => (
            <button key={c.want} type="button" class={`panel choice ${want === c.want ? "chosen" : ""}`} aria-pressed={want === c.want} onClick={() => pick(c.want)}>
              <strong>{c.title}</strong><span>{c.sub}</span>
              <span class="pill">{c.want === "host" && macHost === false && system === "mac" ? "Coming soon for Mac" : c.chip}</span>
            </button>
          ))}
        </div>
      </section>

      {chosen && guide && (
        <section class="panel stack" aria-label={chosen.product}>
          <h2>{chosen.product}</h2>
          <p class="muted">{chosen.sub}</p>
          <p>{system === detected ? `We picked the ${systemName(system)} version, because you are on a ${systemName(system)}.` : `You picked the ${systemName(system)} version.`}{" "}
            <button type="button" class="text-button" onClick={() => choose(other)}>Switch to {systemName(other)}</button></p>
          {missing(guide) ? (
            <div class="stack">
              <strong>Coming soon for Mac</strong>
              <p>The Mac Host installer is being finished and is not available yet. The install steps below show what it will take.</p>
              <button type="button" class="button" onClick={() => choose("windows")}>Show me the Windows one</button>
            </div>
          ) : (
            <>
              <DownloadLink {...shared} file={guide.file} label={`Download for ${systemName(system)}`} primary />
              <p class="hint">{fileLine(guide)}</p>
              {guide.secondary && <p>IT team deploying lots of PCs? <DownloadLink {...shared} file={guide.secondary.file} label={guide.secondary.label} /></p>}
            </>
          )}
          {guide.system === "mac" && guide.want === "host" && macHost === undefined && <p class="muted">Checking whether it is ready…</p>}
          <Steps d={guide} />
        </section>
      )}

      <section class="stack" aria-label="All downloads">
        <h2>All downloads</h2>
        {system === "mac" && macHost === undefined && <p class="muted">Checking whether it is ready…</p>}
        {system === "mac" && macHost === false && <p class="muted">The Mac Host installer is being finished and is not available yet. The install steps below show what it will take.</p>}
        <div class="download-grid">
          {CATALOGUE.filter((d) => d.system === system).map((d) => <Card key={d.file} {...shared} d={d} missing={missing(d)} />)}
        </div>
      </section>

      <ul class="trust-list">
        <li>Signed by Morvath</li>
        <li>Every session is recorded in an audit trail</li>
        <li>The person at the computer can end support at any time</li>
      </ul>
      <p class="hint">Clients need no account to get help. The enrollment file is only for managed RMM deployment{variant === "console" ? "; make one in Settings, Add host" : ""}.</p>
    </div>
  );
}
