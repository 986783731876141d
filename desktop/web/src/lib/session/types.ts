// Placeholder types of the session canvas; the renderer's own module replaces this file.

export interface RemoteScreen { name: string; width: number; height: number; x: number; y: number }

// Where each stream is drawn inside the stage, in CSS pixels.
export interface ScreenTile { key: string; screen: number | null; left: number; top: number; width: number; height: number }

export interface CanvasLayout { width: number; height: number; tiles: ScreenTile[] }

export interface StreamStats { key: string; framesDrawn: number }
