import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { ExternalLink, X } from "lucide-preact";
import { invoke } from "../../lib/bridge";

export function Brand({ by = "BY CALDRITH" }: { by?: string }) {
  return (
    <div class="brand">
      <img class="brand-mark" src="/favicon.svg" alt="" width={28} height={28} />
      <span class="brand-word">Velmora</span>
      <small class="brand-by">{by}</small>
    </div>
  );
}

interface ModalProps {
  title: string; onClose: () => void; keepOpen?: boolean; class?: string; children?: ComponentChildren;
  label?: string;
}

// A modal dialog: focuses the first element marked for autofocus as it shows (so a key pressed at
// once is the dialog's), closes on Escape and on a press that starts and ends on the backdrop.
export function Modal({ title, onClose, keepOpen, children, label, ...rest }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const downOnBackdrop = useRef(false);
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>("input,button");
    first?.focus();
    // Back to where it was, unless the focus has already gone somewhere outside the dialog.
    return () => {
      const now = document.activeElement;
      if (!now || now === document.body || box.current?.contains(now)) before?.focus?.();
    };
  }, []);
  return (
    <div class="modal-backdrop"
      onPointerDown={(e) => { downOnBackdrop.current = e.target === e.currentTarget; }}
      onPointerUp={(e) => { if (downOnBackdrop.current && e.target === e.currentTarget && !keepOpen) onClose(); downOnBackdrop.current = false; }}>
      <div ref={box} class={`modal ${rest.class ?? ""}`} role="dialog" aria-modal="true" aria-label={label ?? title}
        onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); onClose(); } }}>
        <header class="modal-head">
          <h2>{title}</h2>
          <button type="button" class="icon-button" aria-label="Close dialog" title="Close dialog" onClick={onClose}><X size={18} /></button>
        </header>
        <div class="modal-body">{children}</div>
      </div>
    </div>
  );
}

export function WebsiteLink({ page, label = "Use the website to change this" }: { page: string; label?: string }) {
  return (
    <button type="button" class="text-button" onClick={() => { invoke("open_website", { page }).catch(() => {}); }}>
      {label} <ExternalLink size={14} aria-hidden="true" />
    </button>
  );
}

export function PageHeading({ eyebrow, title, subtitle }: { eyebrow: string; title: string; subtitle: string }) {
  return (
    <header class="page-heading">
      <p class="eyebrow">{eyebrow}</p>
      <h1>{title}</h1>
      <p class="muted">{subtitle}</p>
    </header>
  );
}

export function Alert({ text, onDismiss, dismissLabel = "Dismiss error", children }:
  { text: string; onDismiss?: () => void; dismissLabel?: string; children?: ComponentChildren }) {
  return (
    <div class="alert danger" role="alert">
      <span>{text}</span>{children}
      {onDismiss && <button type="button" class="icon-button" aria-label={dismissLabel} onClick={onDismiss}><X size={16} /></button>}
    </div>
  );
}
