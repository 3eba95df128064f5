import { FolderOpenIcon } from "@phosphor-icons/react";
import { TitleBar } from "./TitleBar";

export function EmptyState() {
  return (
    <div className="screen">
      <TitleBar />
      <div className="empty-well">
        <div className="empty-card raised">
          <FolderOpenIcon size={32} className="empty-icon" />
          <h1 className="empty-heading">No artwork yet</h1>
          <p className="empty-text">
            Use the switcher in the top-left corner to pick a Krita artwork to track. Its version history will appear here.
          </p>
          <p className="empty-text">
            Got a backup? The same menu has <span className="empty-strong">Restore from a backup…</span>
          </p>
        </div>
      </div>
    </div>
  );
}
