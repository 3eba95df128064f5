import type { ReactNode } from "react";
import { Button } from "./Button";
import { DialogFrame } from "./DialogFrame";

export interface ConfirmDialogProps {
  title: string;
  text?: ReactNode;
  children?: ReactNode;
  error?: string | null;
  /** The action's button; `busyLabel` replaces its text while `running`. */
  actionLabel?: ReactNode;
  busyLabel?: ReactNode;
  variant?: "primary" | "destructive" | "default";
  running: boolean;
  actionDisabled?: boolean;
  onAction?: () => void;
  extraButtons?: ReactNode;
  cancelLabel?: string;
  onClose: () => void;
}

/**
 * A modal question: title, text, an error line, Cancel and the action. While the action runs the
 * dialog cannot be closed and its buttons are disabled.
 */
export function ConfirmDialog({
  title,
  text,
  children,
  error,
  actionLabel,
  busyLabel,
  variant = "primary",
  running,
  actionDisabled = false,
  onAction,
  extraButtons,
  cancelLabel = "Cancel",
  onClose,
}: ConfirmDialogProps) {
  return (
    <DialogFrame
      title={title}
      onClose={() => onClose()}
      closable={!running}
      footer={(close) => (
        <>
          <Button disabled={running} onClick={close}>
            {cancelLabel}
          </Button>
          {extraButtons}
          {actionLabel !== undefined && (
            <Button variant={variant} disabled={running || actionDisabled} onClick={onAction}>
              {running && busyLabel !== undefined ? busyLabel : actionLabel}
            </Button>
          )}
        </>
      )}
    >
      {text !== undefined && <p className="dialog-text">{text}</p>}
      {children}
      {error && <p className="dialog-error">{error}</p>}
    </DialogFrame>
  );
}
