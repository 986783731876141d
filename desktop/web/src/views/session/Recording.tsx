import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, invokeBody } from "../../lib/bridge";
import { browserEncoderEnv, canvasEncoderSink } from "../../lib/session/canvasEncoder";
import { SessionRecorder, failureAlert, type MediaSink } from "../../lib/session/recorder";
import { BITS_PER_SECOND, CAPTURE_FPS, HANDOFF_PREFIX, chooseMimeType, freshHandoff, onKeyAccepted } from "../../lib/session/recording";
import { MenuItem } from "./Menu";

function storage(): Storage | undefined {
  try { return window.localStorage; } catch { return undefined; }
}

// The first tile's canvas as a WebM recorder, or undefined while there is no picture: the
// webview's MediaRecorder when it writes WebM, else WebCodecs with the program's own muxer.
function canvasSink(stage: HTMLElement | null): MediaSink | undefined {
  const canvas = stage?.querySelector("canvas");
  if (!canvas) return undefined;
  const mimeType = typeof MediaRecorder === "undefined" ? undefined : chooseMimeType((t) => MediaRecorder.isTypeSupported(t));
  if (!mimeType || !canvas.captureStream) {
    const env = browserEncoderEnv();
    return env ? canvasEncoderSink(canvas, env) : undefined;
  }
  const recorder = new MediaRecorder(canvas.captureStream(CAPTURE_FPS), { mimeType, videoBitsPerSecond: BITS_PER_SECOND });
  const sink: MediaSink = {
    ondata: null, onstop: null,
    start: (ms) => recorder.start(ms),
    stop: () => { if (recorder.state !== "inactive") recorder.stop(); },
  };
  recorder.ondataavailable = (e) => sink.ondata?.(e.data);
  recorder.onstop = () => { recorder.stream.getTracks().forEach((t) => t.stop()); sink.onstop?.(); };
  return sink;
}

interface Props {
  sessionId: string; name: string; mainView: boolean; offered: boolean; showing: boolean; ready: boolean; ended: boolean;
  stage: { current: HTMLElement | null };
  send: (command: Record<string, unknown>) => void;
  setStatus: (text: string) => void;
}

// The session view's recording: the recorder, its automatic start, the menu item, the
// toolbar badge and the alert after a failed recording.
export function useSessionRecording(p: Props) {
  const [, setTick] = useState(0);
  const props = useRef(p);
  props.current = p;
  const recorder = useMemo(() => new SessionRecorder({
    sessionId: p.sessionId, host: p.name,
    invoke: (command, args) => invoke(command, args),
    append: (chunk) => invokeBody("recording_append", chunk, { "x-session": p.sessionId }),
    sendDirect: (command) => invoke("send_command", { id: p.sessionId, command, screen: null }).then(() => {}),
    send: (command) => props.current.send(command),
    capture: () => canvasSink(props.current.stage.current),
    onChange: () => setTick((n) => n + 1),
    // Once the session ended, its end is what the status line says.
    announce: (text) => { if (!props.current.ended) props.current.setStatus(text); },
  }), [p.sessionId]);
  const tried = useRef(false);
  useEffect(() => { if (p.mainView) void recorder.load(); }, [recorder]);

  // Starts by itself for an organisation that records every session, or to carry on a
  // recording that a view of this session was making a moment ago.
  useEffect(() => {
    if (!p.mainView || !p.offered || !p.showing || p.ended || recorder.recording || tried.current || recorder.mode === "off") return;
    const key = `${HANDOFF_PREFIX}${p.sessionId}`;
    const handedOver = freshHandoff(storage()?.getItem(key) ?? null, Date.now());
    if (recorder.mode !== "always" && !handedOver) return;
    tried.current = true;
    if (handedOver) storage()?.removeItem(key);
    void recorder.start(handedOver);
  });

  useEffect(() => { if (p.ended && recorder.recording) recorder.stop(true); }, [p.ended]);
  // The new key accepted under Recordings, in this window or another, lets a refused start go again.
  useEffect(() => onKeyAccepted(() => {
    const now = props.current;
    if (now.mainView && now.ready && !now.ended) recorder.keyAccepted();
  }), [recorder]);
  useEffect(() => () => {
    if (!recorder.recording) return;
    // The next view of this session carries on the Host's notice.
    storage()?.setItem(`${HANDOFF_PREFIX}${props.current.sessionId}`, String(Date.now()));
    recorder.stop(false);
  }, [recorder]);

  const shown = p.mainView && p.offered && recorder.mode !== "off";
  const title = recorder.mode === "always" ? "Your organisation records every session. The person at the PC is told."
    : "Record this session, sealed to your organisation's recording key. The person at the PC is told first.";
  const disabled = !p.ready || recorder.busy || p.ended || (recorder.mode === "always" && recorder.recording);
  const toggle = () => (recorder.recording ? recorder.stop(true) : void recorder.start(false));

  return {
    result: (on: boolean, error?: string) => recorder.result(on, error),
    menuItem: (close: () => void) => shown && (
      <MenuItem label={recorder.recording ? "Recording" : "Record"} checked={recorder.recording} disabled={disabled} title={title} close={close} onChoose={toggle} />
    ),
    offered: shown,
    badge: () => recorder.recording && (
      <span class="pill danger" title="This session is being recorded. The person at the PC was told.">REC</span>
    ),
    alert: () => {
      if (!p.mainView || recorder.recording || recorder.failure === undefined) return null;
      const [head, body] = failureAlert(recorder.mode, recorder.failure);
      return (
        <div class="alert danger" role="alert">
          <strong>{head}</strong> <span>{body}</span>
          <button type="button" class="button small" disabled={!p.ready || recorder.busy || p.ended} onClick={() => void recorder.start(false)}>Record again</button>
        </div>
      );
    },
  };
}
