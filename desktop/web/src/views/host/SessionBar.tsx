import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronDown, ChevronUp, MessageSquare, ShieldCheck } from "lucide-preact";
import { invoke } from "../../lib/bridge";
import { cleanText } from "../../lib/format";
import type { ActivityEntry } from "../../lib/host/activity";
import { BarSize, MINIMISE_AFTER_MS, barTitle, displayName, type Participant, type SessionBox } from "../../lib/host/bar";

export interface SessionBarProps {
  technician: string;
  participants: Participant[];
  organisation: string;
  reason: string;
  chips: string[];
  activity: ActivityEntry[];
  status: string;
  error: string;
  busy: boolean;
  onEnd: () => void;
  onPause?: () => void;
  onChat?: () => void;
  attention: boolean;
  recording: boolean;
  minimiseDelay?: number;
  children?: ComponentChildren;
}

// The session box belongs to the main window; a box that cannot change still leaves a working bar.
const quietly = (command: string, args: Record<string, unknown>) => { invoke(command, args).catch(() => {}); };
const nativeBox: SessionBox = {
  compact: (compact) => quietly("session_box_compact", { compact }),
  title: (title) => quietly("session_box_title", { title }),
  minimise: (title) => quietly("session_box_minimise", { title }),
  restore: (expanded) => quietly("session_box_restore", { expanded }),
};

const clock = (at: number) => {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

export function RecordingBadge() {
  return (
    <span class="pill danger rec-badge" title="Your technician is recording this session">
      <span class="dot rec" aria-hidden="true" />REC<span class="sr-only">: your technician is recording this session</span>
    </span>
  );
}

export function SessionBar(props: SessionBarProps) {
  const name = cleanText(displayName(props.technician, props.participants));
  const count = props.participants.length;
  const title = barTitle(name, count);
  const inputs = { title, count, attention: props.attention, error: props.error !== "", recording: props.recording,
    minimiseDelay: props.minimiseDelay ?? MINIMISE_AFTER_MS };
  const [, redraw] = useState(0);
  const size = useRef<BarSize | undefined>(undefined);
  const toggle = useRef<HTMLButtonElement>(null);
  const moveFocus = useRef(false);
  if (!size.current) size.current = new BarSize(nativeBox, inputs, () => redraw((n) => n + 1));
  useEffect(() => () => size.current?.close(), []);
  useEffect(() => { size.current?.update(inputs); });
  const compact = size.current.compactWith(inputs);
  useEffect(() => {
    if (moveFocus.current) { moveFocus.current = false; toggle.current?.focus(); }
  }, [compact]);
  const choose = (c: boolean) => { moveFocus.current = true; size.current?.choose(c); };
  const drag = (e: PointerEvent) => {
    if (e.button === 0 && !(e.target as HTMLElement).closest("button")) invoke("window:start_dragging").catch(() => {});
  };

  if (compact) {
    return (
      <div class="session-pill" onPointerDown={drag}>
        <span class="dot live pulse" aria-hidden="true" />
        <span class="session-pill-title" role="status">{title}</span>
        {props.recording && <RecordingBadge />}
        <button type="button" class="button danger small" aria-label="End support" disabled={props.busy} onClick={props.onEnd}>End</button>
        <button type="button" class="icon-button" ref={toggle} aria-label="Session details" title="Show who is connected and what they can do"
          onClick={() => choose(false)}><ChevronDown size={16} /></button>
      </div>
    );
  }
  const needsPerson = props.attention || props.error !== "";
  return (
    <section class="session-bar" aria-label="Support session" onPointerDown={() => size.current?.touched()} onKeyDown={() => size.current?.touched()}>
      <header class="session-bar-head">
        <span class="dot live pulse" aria-hidden="true" />
        <div>
          <h1>Screen sharing is active</h1>
          <p>{title} to this computer.</p>
        </div>
        {props.recording && <RecordingBadge />}
        <button type="button" class="icon-button" ref={toggle} title="Make this a small bar" aria-label="Make this a small bar"
          disabled={needsPerson} onClick={() => choose(true)}><ChevronUp size={16} /></button>
      </header>
      <dl class="session-facts">
        {count > 1 ? (
          <>
            <dt>Technicians</dt>
            {props.participants.map((p, i) => <dd key={i}>{cleanText(p.name)} {p.controlling ? "has control" : "is watching"}</dd>)}
          </>
        ) : (<><dt>Technician</dt><dd>{name}</dd></>)}
        <dt>Organisation</dt><dd><ShieldCheck size={14} aria-hidden="true" /> {cleanText(props.organisation)}</dd>
        {cleanText(props.reason) && <><dt>Reason</dt><dd>{cleanText(props.reason)}</dd></>}
      </dl>
      <h2>What they can do now</h2>
      <ul class="session-chips">{props.chips.map((c) => <li key={c} class="pill">{c}</li>)}</ul>
      <div class="session-actions">
        <button type="button" class="button danger large" disabled={props.busy} onClick={props.onEnd}>End support</button>
        {props.onPause && <button type="button" class="button" disabled={props.busy} onClick={props.onPause}>Pause remote access</button>}
        {props.error && <p class="error" role="alert">{props.error}</p>}
        {props.onChat && <button type="button" class="button" onClick={props.onChat}><MessageSquare size={14} /> Chat with your technician</button>}
      </div>
      <h2>Recent activity</h2>
      {props.activity.length === 0 ? <p class="muted">File transfers and clipboard use will appear here.</p> : (
        <ol class="session-activity">
          {props.activity.map((a, i) => (
            <li key={a.id} class={i === 0 ? "newest" : undefined}><time>{clock(a.at)}</time> {a.text}</li>
          ))}
        </ol>
      )}
      {props.children}
      <p class="session-status"><span class="dot live" aria-hidden="true" />{props.status}</p>
    </section>
  );
}
