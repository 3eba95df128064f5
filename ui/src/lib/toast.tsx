import { CheckIcon, WarningIcon, XIcon } from "@phosphor-icons/react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { make_context } from "./context";

export type ToastVariant = "success" | "error";

export interface Notice {
  id: number;
  message: string;
  variant: ToastVariant;
}

export const TOAST_MS = 5000;

interface ToastValue {
  show: (message: string, variant?: ToastVariant) => void;
}

const [ToastContext, useToast] = make_context<ToastValue>("useToast must be used within ToastProvider");
export { useToast };

export function ToastProvider({ children }: { children: ReactNode }) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const lastId = useRef(0);
  const show = useCallback((message: string, variant: ToastVariant = "success") => {
    // Two notices within one millisecond still need distinct ids for their timers.
    const id = Math.max(Date.now(), lastId.current + 1);
    lastId.current = id;
    setNotice({ id, message, variant });
  }, []);
  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice((n) => (n && n.id === notice.id ? null : n)), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [notice]);
  const value = useMemo(() => ({ show }), [show]);
  return (
    <ToastContext.Provider value={value}>
      {children}
      {notice && (
        <div className="toast raised" role="status" key={notice.id} data-variant={notice.variant}>
          {notice.variant === "error" ? (
            <WarningIcon className="toast-icon toast-icon-error" size={16} weight="fill" />
          ) : (
            <CheckIcon className="toast-icon toast-icon-success" size={16} weight="bold" />
          )}
          <span className="toast-message selectable">{notice.message}</span>
          <button type="button" className="toast-dismiss" aria-label="Dismiss" onClick={() => setNotice(null)}>
            <XIcon size={12} />
          </button>
        </div>
      )}
    </ToastContext.Provider>
  );
}
