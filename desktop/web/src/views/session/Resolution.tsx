import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { modeText, sameMode, type DisplayModes } from "../../lib/session/resolution";

// The menu of one screen's resolutions, beside "More"; the view owns its state.
export function ResolutionMenu({ name, modes, busy, onChoose, onClose }: {
  name: string; modes: DisplayModes | undefined; busy: boolean;
  onChoose: (width: number, height: number) => void; onClose: (refocus: boolean) => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: Event) => { if (!menu.current?.contains(e.target as Node)) onClose(false); };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, []);
  useLayoutEffect(() => { menu.current?.querySelector<HTMLElement>("[role^=menuitem]:not([disabled])")?.focus(); }, [modes]);
  const onKey = (e: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role^=menuitem]:not([disabled])") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); onClose(true); }
    else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      items[(i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length]?.focus();
    }
  };
  const current = modes?.current;
  return (
    <div ref={menu} class="tools-menu resolution-menu" role="menu" aria-label={`Resolution of ${name}`} aria-busy={busy} onKeyDown={onKey}>
      <p class="menu-title"><strong>{name}</strong>{current ? ` · ${modeText(current)}` : ""}</p>
      {!modes ? <p class="muted">Asking the PC…</p>
        : modes.error ? <p role="alert">{modes.error}</p>
          : modes.modes.length <= 1 ? <p class="muted">This screen offers no other resolution. A Remote Desktop session or a basic display driver lists only one.</p>
            : (
              <div role="group" aria-label="Resolutions" class="menu-group">
                <small class="menu-group-label" aria-hidden="true">Resolutions</small>
                {modes.modes.map((m) => (
                  <button type="button" role="menuitemradio" key={modeText(m)} aria-checked={sameMode(m, current)} disabled={busy}
                    onClick={() => { if (!sameMode(m, current)) onChoose(m.width, m.height); }}>
                    {modeText(m)}{sameMode(m, modes.own) && <span class="pill">Its own</span>}
                  </button>
                ))}
              </div>
            )}
      {modes?.changed && modes.own && (
        <div role="group" aria-label="Put back" class="menu-group">
          <small class="menu-group-label" aria-hidden="true">Put back</small>
          <button type="button" role="menuitem" disabled={busy} onClick={() => onChoose(0, 0)}>Put back its own ({modeText(modes.own)})</button>
        </div>
      )}
    </div>
  );
}
