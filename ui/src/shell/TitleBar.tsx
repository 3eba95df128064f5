import { ArrowCounterClockwiseIcon, MinusIcon, PaintBrushIcon, PlusIcon, SquareIcon, XIcon } from "@phosphor-icons/react";
import { Suspense, useState, type MouseEvent } from "react";
import { Button } from "../components/Button";
import { DialogFrame } from "../components/DialogFrame";
import { Tooltip } from "../components/Tooltip";
import { get_bridge, is_desktop_shell } from "../lib/bridge";
import { useRepository } from "../lib/repository";
import { useWindowChrome } from "../lib/window_chrome";
import { RestoreModal } from "./lazy";

function WindowControls() {
  const bridge = get_bridge();
  if (!bridge) return null;
  const controls = [
    { label: "Minimize", icon: MinusIcon, run: () => bridge.window.minimize(), className: "" },
    { label: "Maximize", icon: SquareIcon, run: () => bridge.window.toggleMaximize(), className: "" },
    { label: "Close", icon: XIcon, run: () => bridge.window.close(), className: "window-control-close" },
  ];
  return (
    <div className="window-controls">
      {controls.map(({ label, icon: IconComponent, run, className }) => (
        <Tooltip key={label} label={label}>
          <button type="button" aria-label={label} className={`window-control ${className}`} onClick={() => void run().catch(() => {})}>
            <IconComponent size={14} />
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

function Switcher({ onClose, onRestore }: { onClose: () => void; onRestore: (archive: string) => void }) {
  const { repositories, current, setCurrent, browseRepository } = useRepository();
  const chooseBackup = async () => {
    const archive = await get_bridge()?.dialog.open({
      title: "Choose a backup to restore",
      filters: [{ name: "Backup archive", extensions: ["zip"] }],
    });
    if (archive) onRestore(archive);
  };
  return (
    <DialogFrame
      title="Switch artwork"
      onClose={onClose}
      footer={(close) => (
        <>
          <Button
            variant="primary"
            onClick={() => {
              close();
              void browseRepository();
            }}
          >
            <PlusIcon size={14} />
            Track an artwork…
          </Button>
          <Button
            onClick={() => {
              close();
              void chooseBackup();
            }}
          >
            <ArrowCounterClockwiseIcon size={14} />
            Restore from a backup…
          </Button>
        </>
      )}
    >
      {repositories.length === 0 ? (
        <p className="switcher-empty">You aren’t tracking any artworks yet.</p>
      ) : (
        <ul className="switcher-list">
          {repositories.map((r) => {
            const isCurrent = current?.id === r.id;
            return (
              <li key={r.id}>
                <button
                  type="button"
                  className="switcher-row"
                  data-current={isCurrent ? "true" : "false"}
                  onClick={() => {
                    setCurrent(r.id);
                    onClose();
                  }}
                >
                  <span className="switcher-check">{isCurrent ? "✓" : ""}</span>
                  <PaintBrushIcon size={16} />
                  <span className="switcher-text">
                    <span className="switcher-name">{r.name}</span>
                    <span className="switcher-path mono">{r.path}</span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </DialogFrame>
  );
}

export function TitleBar() {
  const { current } = useRepository();
  const { customTitleBar } = useWindowChrome();
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [restoreArchive, setRestoreArchive] = useState<string | null>(null);
  const dragging = customTitleBar && is_desktop_shell();
  const onMouseDown = (e: MouseEvent) => {
    if (!dragging || e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button")) return;
    void get_bridge()?.window.startDragging().catch(() => {});
  };
  return (
    <header className="title-bar" data-pentimo-drag-region={dragging ? "" : undefined} onMouseDown={onMouseDown}>
      <div className="title-bar-logo">
        <img src="/logo.svg" width={20} height={20} alt="" draggable={false} />
      </div>
      <Tooltip label="Switch artwork">
        <button type="button" className="switcher-button" data-tour-id="repo-switcher" onClick={() => setSwitcherOpen(true)}>
          <PaintBrushIcon size={16} />
          <span className="switcher-button-name">{current ? current.name : "Track an artwork…"}</span>
        </button>
      </Tooltip>
      <div className="title-bar-fill" />
      {dragging && <WindowControls />}
      {switcherOpen && <Switcher onClose={() => setSwitcherOpen(false)} onRestore={setRestoreArchive} />}
      {restoreArchive !== null && (
        <Suspense fallback={null}>
          <RestoreModal archive={restoreArchive} onClose={() => setRestoreArchive(null)} />
        </Suspense>
      )}
    </header>
  );
}
