import { GitBranchIcon } from "@phosphor-icons/react";
import type { BranchEntry } from "../lib/client";
import { Tooltip } from "./Tooltip";

export function BranchChip({ branch }: { branch: BranchEntry }) {
  return (
    <Tooltip label={branch.name}>
      <span className="branch-chip mono" data-current={branch.kind === "current" ? "true" : "false"}>
        <GitBranchIcon size={12} className="branch-chip-icon" />
        <span className="branch-chip-name">{branch.name}</span>
      </span>
    </Tooltip>
  );
}
