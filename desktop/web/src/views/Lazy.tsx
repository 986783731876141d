import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

// Loads a view's bundle on demand and shows nothing while it loads; a bundle
// that fails to load fails the render, so the nearest ViewBoundary shows it.
export function Lazy<P extends object>({ load, props }: { load: () => Promise<{ default: ComponentType<P> }>; props: P }) {
  const [View, setView] = useState<ComponentType<P> | null>(null);
  const [failure, setFailure] = useState<unknown>(undefined);
  useEffect(() => {
    let live = true;
    load().then((m) => live && setView(() => m.default), (e) => live && setFailure(e ?? new Error()));
    return () => { live = false; };
  }, []);
  if (failure !== undefined) throw failure;
  return View ? <View {...props} /> : null;
}
