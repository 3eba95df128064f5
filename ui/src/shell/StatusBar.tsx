import { GitBranchIcon } from "@phosphor-icons/react";
import { Tooltip } from "../components/Tooltip";
import { is_desktop_shell } from "../lib/bridge";
import { useArtistMode } from "../lib/preferences";
import { useRepository } from "../lib/repository";
import { file_label, version_count } from "../lib/vocabulary";

export interface StatusBarProps {
  activeFile: string | null;
  branchName: string;
  versionCount: number;
}

export function StatusBar({ activeFile, branchName, versionCount }: StatusBarProps) {
  const { saving } = useRepository();
  const { artistMode } = useArtistMode();
  return (
    <footer className="status-bar">
      {saving && <div className="status-progress" role="progressbar" aria-label="Saving version" />}
      <span className="status-file">
        {activeFile ? (
          <>
            <span className="status-file-dot">· </span>
            <span className={artistMode ? "" : "mono"}>{file_label(artistMode, activeFile)}</span>
          </>
        ) : (
          "No file"
        )}
      </span>
      <span className="status-fill" />
      {!is_desktop_shell() && (
        <Tooltip label="No backend in the browser. Run the desktop app to work with real repositories.">
          <span className="status-badge">Browser preview</span>
        </Tooltip>
      )}
      <span className="status-branch">
        <GitBranchIcon size={12} />
        {branchName}
      </span>
      <span className="status-separator" aria-hidden />
      <span className="status-count">{version_count(artistMode, versionCount)}</span>
    </footer>
  );
}
