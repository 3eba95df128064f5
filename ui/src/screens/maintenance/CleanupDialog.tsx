import { BroomIcon, ShieldCheckIcon } from "@phosphor-icons/react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { DialogFrame } from "../../components/DialogFrame";
import { Spinner } from "../../components/Spinner";
import { useRepository } from "../../lib/repository";
import { CLEANUP_INTRO, cleanup_failed, cleanup_view, type CleanupReport, type CleanupState } from "./maintenance_model";

export interface CleanupDialogProps {
  onClose: () => void;
  /** Runs instead of `onClose` when the dialog gives way to the check. */
  onCheck: () => void;
}

/** Asks for a dry run at once; the real cleanup only when the estimate found something. */
export function CleanupDialog({ onClose, onCheck }: CleanupDialogProps) {
  const { cleanupRepository } = useRepository();
  const [state, setState] = useState<CleanupState>({ phase: "estimating" });
  const live = useRef(true);
  const then = useRef<"close" | "check">("close");

  useEffect(() => {
    live.current = true;
    cleanupRepository(true).then(
      (report) => {
        if (live.current && report) setState({ phase: "estimated", estimate: report as CleanupReport });
      },
      (reason: unknown) => {
        if (live.current) setState(cleanup_failed(reason, null));
      },
    );
    return () => {
      live.current = false;
    };
  }, [cleanupRepository]);

  const estimate = state.phase === "estimated" || state.phase === "cleaning" ? state.estimate : state.phase === "failed" ? state.estimate : null;
  const cleanUp = async () => {
    if (!estimate) return;
    setState({ phase: "cleaning", estimate });
    try {
      const result = await cleanupRepository(false);
      if (live.current) setState(result ? { phase: "done", result: result as CleanupReport } : { phase: "estimated", estimate });
    } catch (reason) {
      if (live.current) setState(cleanup_failed(reason, estimate));
    }
  };

  const view = cleanup_view(state);
  const running = state.phase === "cleaning";
  return (
    <DialogFrame
      title="Clean up storage"
      onClose={() => (then.current === "check" ? onCheck() : onClose())}
      closable={!running}
      footer={(close) => (
        <>
          <Button disabled={running} onClick={close}>
            {view.dismissLabel}
          </Button>
          {view.primary && (
            <Button
              variant="primary"
              disabled={view.primary.disabled}
              onClick={() => {
                if (view.primary?.action === "check") {
                  then.current = "check";
                  close();
                } else void cleanUp();
              }}
            >
              {view.primary.action === "check" ? <ShieldCheckIcon size={14} /> : <BroomIcon size={14} />}
              {view.primary.label}
            </Button>
          )}
        </>
      )}
    >
      <p className="dialog-text">{CLEANUP_INTRO}</p>
      <p className={view.danger ? "dialog-error maintenance-message" : "maintenance-message"} role="status">
        {state.phase === "estimating" && <Spinner />}
        {view.message}
      </p>
    </DialogFrame>
  );
}
