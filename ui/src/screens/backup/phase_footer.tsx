import type { ReactNode } from "react";
import { Button } from "../../components/Button";

/**
 * The footer of a dialog that picks, runs and reports: "Cancel" and its action while picking
 * (Cancel disabled while running), only "Close" once done.
 */
export function phase_footer(done: boolean, running: boolean, action: ReactNode) {
  return (close: () => void) =>
    done ? (
      <Button onClick={close}>Close</Button>
    ) : (
      <>
        <Button disabled={running} onClick={close}>
          Cancel
        </Button>
        {action}
      </>
    );
}
