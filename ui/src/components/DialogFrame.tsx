import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { DURATION } from "../lib/tokens";

/** The close callback runs when the fade-out ends, or after this long should that never be reported. */
export const DIALOG_CLOSE_FALLBACK_MS = 4 * DURATION.fast;

// Open dialogs, newest last: Escape closes only the one on top.
const openDialogs: symbol[] = [];

export interface DialogFrameProps {
  title: string;
  children?: ReactNode;
  footer?: ReactNode | ((close: () => void) => ReactNode);
  maxWidth?: number;
  onClose: () => void;
  className?: string;
  /** False while an action runs: Escape, the scrim and the close action then do nothing. */
  closable?: boolean;
}

export function DialogFrame({ title, children, footer, maxWidth = 448, onClose, className, closable = true }: DialogFrameProps) {
  const closableRef = useRef(closable);
  closableRef.current = closable;
  const [visible, setVisible] = useState(false);
  const [closing, setClosing] = useState(false);
  const closed = useRef(false);
  const fallback = useRef<number | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const id = useRef(Symbol("dialog"));

  const finish = useCallback(() => {
    if (closed.current) return;
    closed.current = true;
    if (fallback.current !== null) window.clearTimeout(fallback.current);
    onCloseRef.current();
  }, []);

  const closingRef = useRef(false);
  const close = useCallback(() => {
    if (closingRef.current || closed.current || !closableRef.current) return;
    closingRef.current = true;
    setClosing(true);
    fallback.current = window.setTimeout(finish, DIALOG_CLOSE_FALLBACK_MS);
  }, [finish]);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    const me = id.current;
    openDialogs.push(me);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && openDialogs[openDialogs.length - 1] === me) {
        e.preventDefault();
        close();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(me), 1);
    };
  }, [close]);

  useEffect(
    () => () => {
      if (fallback.current !== null) window.clearTimeout(fallback.current);
    },
    [],
  );

  const shown = visible && !closing;
  return createPortal(
    <div
      className="dialog-scrim scrim"
      data-visible={shown ? "true" : "false"}
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={["dialog-panel", "glass", className ?? ""].filter(Boolean).join(" ")}
        data-visible={shown ? "true" : "false"}
        style={{ maxWidth }}
        onPointerDown={(e) => e.stopPropagation()}
        onTransitionEnd={(e) => {
          if (closing && e.target === e.currentTarget && e.propertyName === "opacity") finish();
        }}
      >
        <div className="dialog-heading">{title}</div>
        <div className="dialog-body">{children}</div>
        {footer !== undefined && <div className="dialog-footer">{typeof footer === "function" ? footer(close) : footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
