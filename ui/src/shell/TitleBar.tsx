import { ArrowCounterClockwiseIcon, PaintBrushIcon, PlusIcon, TrashIcon, XIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { Radio } from "../components/Checkbox";
import { Button } from "../components/Button";
import { DialogFrame } from "../components/DialogFrame";
import { Tooltip } from "../components/Tooltip";
import { useWindowDrag, WindowControls } from "../components/WindowControls";
import { get_bridge } from "../lib/bridge";
import { useRepository, type TrackedArtwork } from "../lib/repository";
import { host_store } from "./host_store";
import { open_restore } from "./RestoreHost";

/** Artworks whose name or path contains the query, trimmed and in any letter case. */
export function match_artworks(artworks: TrackedArtwork[], query: string): TrackedArtwork[] {
  const q = query.trim().toLowerCase();
  if (q === "") return artworks;
  return artworks.filter((a) => a.name.toLowerCase().includes(q) || a.path.toLowerCase().includes(q));
}

// The name of the artwork whose history was deleted permanently. Removing the current artwork
// replaces the screen whose title bar opened the stop-tracking dialog, so the notice lives above it.
const removedNotice = host_store<string>();

/** The notice that a history could not go to the Trash and was deleted permanently instead. */
export function RemovedNoticeHost() {
  const name = removedNotice.use();
  if (name === null) return null;
  return (
    <DialogFrame title={`“${name}” removed`} onClose={() => removedNotice.set(null)} footer={(close) => <Button onClick={close}>Close</Button>}>
      <p className="dialog-text">
        The Trash wasn’t available, so the version history was deleted permanently instead of moved there. It can’t be recovered from the file
        manager. Your artwork file is untouched.
      </p>
    </DialogFrame>
  );
}

function StopTrackingDialog({ artwork, onClose }: { artwork: TrackedArtwork; onClose: () => void }) {
  const { removeRepository } = useRepository();
  const [deleting, setDeleting] = useState(false);
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const enabled = !running && (!deleting || typed.trim() === artwork.name);
  const act = async () => {
    if (!enabled) return;
    setRunning(true);
    let answer = true;
    try {
      answer = await removeRepository(artwork.id, deleting);
    } finally {
      setRunning(false);
    }
    if (deleting && answer === false) removedNotice.set(artwork.name);
    onClose();
  };
  return (
    <DialogFrame
      title={`Stop tracking “${artwork.name}”?`}
      onClose={onClose}
      closable={!running}
      footer={(close) => (
        <>
          <Button disabled={running} onClick={close}>
            Cancel
          </Button>
          {deleting ? (
            <Button variant="destructive" disabled={!enabled} onClick={() => void act()}>
              <TrashIcon size={14} />
              Delete history
            </Button>
          ) : (
            <Button disabled={!enabled} onClick={() => void act()}>
              Remove from list
            </Button>
          )}
        </>
      )}
    >
      <div className="stop-choices" role="radiogroup">
        <label className="stop-choice">
          <Radio name="stop-mode" checked={!deleting} onChange={() => setDeleting(false)} disabled={running} />
          <span>
            <span className="stop-choice-title">Remove from list only</span>
            <span className="stop-choice-caption">
              Forgets this artwork here. The file and its version history stay on disk, and you can add it back at any time.
            </span>
          </span>
        </label>
        <label className="stop-choice" data-tone="danger">
          <Radio name="stop-mode" tone="danger" checked={deleting} onChange={() => setDeleting(true)} disabled={running} />
          <span>
            <span className="stop-choice-title">Delete version history</span>
            <span className="stop-choice-caption">
              Moves every saved version of this artwork to the Trash. The artwork file itself is never touched — only its history.
            </span>
          </span>
        </label>
      </div>
      {deleting && (
        <label className="stop-confirm">
          <span>
            Type <span className="mono">{artwork.name}</span> to confirm:
          </span>
          <input className="text-field" autoFocus placeholder={artwork.name} value={typed} onChange={(e) => setTyped(e.target.value)} disabled={running} />
        </label>
      )}
    </DialogFrame>
  );
}

function Switcher({ onClose, onRestore }: { onClose: () => void; onRestore: (archive: string) => void }) {
  const { repositories, current, setCurrent, browseRepository } = useRepository();
  const [query, setQuery] = useState("");
  const [stopping, setStopping] = useState<TrackedArtwork | null>(null);
  const shown = match_artworks(repositories, query);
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
      <input
        className="text-field switcher-search"
        autoFocus
        placeholder="Search artworks…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {repositories.length === 0 ? (
        <p className="switcher-empty">You aren’t tracking any artworks yet.</p>
      ) : shown.length === 0 ? (
        <p className="switcher-empty">No artworks match “{query}”.</p>
      ) : (
        <ul className="switcher-list">
          {shown.map((r) => {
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
                <Tooltip label="Stop tracking this artwork" className="switcher-stop">
                  <button type="button" className="switcher-stop-button" aria-label={`Stop tracking ${r.name}`} onClick={() => setStopping(r)}>
                    <XIcon size={12} />
                  </button>
                </Tooltip>
              </li>
            );
          })}
        </ul>
      )}
      {stopping && <StopTrackingDialog artwork={stopping} onClose={() => setStopping(null)} />}
    </DialogFrame>
  );
}

export function TitleBar() {
  const { current } = useRepository();
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const { dragging, onMouseDown } = useWindowDrag();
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
      {switcherOpen && <Switcher onClose={() => setSwitcherOpen(false)} onRestore={open_restore} />}
    </header>
  );
}
