import type { CanvasLayout, RemoteScreen, StreamStats } from "../../lib/session/types";

// Placeholder of the session canvas: the renderer's own component replaces this file.
export interface SessionCanvasProps {
  sessionId: string;
  label: string;
  screens: RemoteScreen[];
  layout: CanvasLayout;
  inputEnabled: boolean;
  soundOn: boolean;
  onStats?: (stats: StreamStats) => void;
  onLayoutAcknowledged?: (key: string, layout: number) => void;
}

export default function SessionCanvas(props: SessionCanvasProps) {
  return <canvas class="session-canvas" aria-label={props.label} width={props.layout.width} height={props.layout.height} />;
}
