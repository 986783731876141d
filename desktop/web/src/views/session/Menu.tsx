import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

const ITEMS = "[role=menu] [role^=menuitem]:not([disabled]), [role=menu] select:not([disabled])";
const MENU_MARGIN = 8;
const MIN_MENU_HEIGHT = 120;

// A button with a popup menu: opening focuses the first enabled item; Escape
// returns the focus to the button; arrows, Home and End move with wrap-around;
// Tab past either end, a press or focus outside close it.
export function MenuButton({ label, title, menuLabel, class: cls, badge, disabled, children, side }: {
  label: ComponentChildren; title: string; menuLabel: string; class?: string; badge?: number; disabled?: boolean;
  children: (close: () => void) => ComponentChildren; side?: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const close = () => setOpen(false);
  // As the menu shows, not after its paint: a key pressed at once goes to the menu, and a menu
  // taller than the room below its button scrolls within the window rather than running out of it.
  useLayoutEffect(() => {
    if (!open) return;
    const menu = wrap.current?.querySelector<HTMLElement>("[role=menu]");
    if (menu) menu.style.maxHeight = `${Math.max(MIN_MENU_HEIGHT, innerHeight - menu.getBoundingClientRect().top - MENU_MARGIN)}px`;
    wrap.current?.querySelector<HTMLElement>(ITEMS)?.focus();
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const outside = (e: Event) => { if (!wrap.current?.contains(e.target as Node)) setOpen(false); };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("focusin", outside, true);
    return () => { document.removeEventListener("pointerdown", outside, true); document.removeEventListener("focusin", outside, true); };
  }, [open]);
  const onKey = (e: KeyboardEvent) => {
    if (!open) {
      if (e.key === "ArrowDown" && e.target === button.current) { e.preventDefault(); setOpen(true); }
      return;
    }
    const items = [...(wrap.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    const inSelect = (document.activeElement as HTMLElement | null)?.tagName === "SELECT";
    const go = (j: number) => { e.preventDefault(); items[(j + items.length) % items.length]?.focus(); };
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); setOpen(false); button.current?.focus(); }
    else if (e.key === "ArrowDown" && !inSelect) go(i + 1);
    else if (e.key === "ArrowUp" && !inSelect) go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(items.length - 1);
    else if (e.key === "Tab") {
      const j = i + (e.shiftKey ? -1 : 1);
      if (j < 0 || j >= items.length) setOpen(false);
      else go(j);
    }
  };
  return (
    <div class={`menu-wrap ${cls ?? ""}`} ref={wrap} onKeyDown={onKey}>
      {/* No tooltip while the menu is open: it would cover the menu's first items. WebKitGTK takes
          a tooltip's text when the pointer moves and shows it a moment later, also when a click
          came between and took the title away; the layer over the button, which goes while the
          menu is open, makes it look again at what is under the still pointer and drop it. */}
      <button type="button" ref={button} class="tool" aria-haspopup="menu" aria-expanded={open} title={open ? undefined : title} disabled={disabled}
        onClick={() => setOpen((o) => !o)}>
        {label}{badge ? <span class="badge-count">{badge}</span> : null}
        <span class="menu-pointer-layer" aria-hidden="true" />
      </button>
      {open && (
        <div class="tools-menu" role="menu" aria-label={menuLabel}>
          {children(close)}
          {side}
        </div>
      )}
    </div>
  );
}

export function MenuGroup({ label, children, class: cls }: { label: string; children: ComponentChildren; class?: string }) {
  return (
    <div role="group" aria-label={label} class={`menu-group${cls ? ` ${cls}` : ""}`}>
      <small class="menu-group-label" aria-hidden="true">{label}</small>
      {children}
    </div>
  );
}

export function MenuItem({ label, title, onChoose, close, checked, disabled, class: cls }: {
  label: ComponentChildren; title?: string; onChoose: () => void; close: () => void; checked?: boolean; disabled?: boolean; class?: string;
}) {
  return (
    <button type="button" role={checked === undefined ? "menuitem" : "menuitemcheckbox"} aria-checked={checked} title={title} class={cls}
      disabled={disabled} onClick={() => { close(); onChoose(); }}>
      {label}
    </button>
  );
}
