import { ArrowCounterClockwiseIcon, FolderOpenIcon, PaletteIcon, SidebarSimpleIcon } from "@phosphor-icons/react";
import { useState, type ReactNode } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { IconButton } from "../../components/IconButton";
import { PanelHeader } from "../../components/Panel";
import { StatusBadge } from "../../components/StatusBadge";
import { error_text, get_bridge, is_desktop_shell } from "../../lib/bridge";
import type { CommitEntry, FileDiff } from "../../lib/client";
import { base_name, display_name, format_full_date } from "../../lib/format";
import { blend_label, change_kind_names, change_label, layer_type_label, status_word, type LayerRecord } from "../../lib/layer_labels";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { short_hash } from "../../lib/vocabulary";

export interface InspectorFocus {
  path: string;
  id: string;
}

export interface InspectorProps {
  version: CommitEntry | null;
  number: number;
  entries: FileDiff[];
  focus: InspectorFocus | null;
  working: boolean;
  workingFile: string | null;
  isTip: boolean;
  onHide: () => void;
  selectedFile: string | null;
  onSelectFile: (path: string, focusId?: string) => void;
}

export interface DetailRow {
  label: string;
  value: string;
  before?: string;
}

/** The rows of the focused layer; `before` only where the earlier value is known and differs. */
export function layer_detail_rows(layer: LayerRecord, layers: LayerRecord[]): DetailRow[] {
  const prev = layer.prev;
  const row = (label: string, value: string, earlier?: string): DetailRow =>
    earlier !== undefined && earlier !== value ? { label, value, before: earlier } : { label, value };
  const rows: DetailRow[] = [row("Name", layer.name, prev?.name)];
  if (layer.layerType) rows.push(row("Type", layer_type_label(layer.layerType)));
  rows.push(row("Visible", layer.visible === false ? "Hidden" : "Visible", prev?.visible !== undefined ? (prev.visible ? "Visible" : "Hidden") : undefined));
  rows.push(row("Opacity", `${layer.opacity}%`, prev?.opacity !== undefined ? `${prev.opacity}%` : undefined));
  rows.push(row("Blend", blend_label(layer.blendOp || layer.blendMode), prev?.blendOp !== undefined ? blend_label(prev.blendOp) : undefined));
  const kinds = change_kind_names(layer, layers);
  rows.push(row("Change", kinds.length > 0 ? kinds.join(" · ") : change_label(layer.change)));
  if (layer.bounds) rows.push(row("Bounds", `${layer.bounds.w} × ${layer.bounds.h} at (${layer.bounds.x}, ${layer.bounds.y})`));
  return rows;
}

export function composite_detail_rows(record: FileDiff): DetailRow[] {
  const layers = (record.layers as LayerRecord[] | undefined) ?? [];
  const rows: DetailRow[] = [{ label: "Size", value: `${record.width} × ${record.height}` }];
  const dpi = Number(record.dpi ?? 0);
  if (dpi > 0) rows.push({ label: "Res", value: `${Math.round(dpi)} DPI` });
  if (record.colorModel) rows.push({ label: "Color", value: record.colorProfile ? `${record.colorModel} · ${record.colorProfile}` : String(record.colorModel) });
  rows.push({ label: "Layers", value: String(layers.length) });
  rows.push({ label: "Changed", value: String(layers.filter((l) => l.change !== "unchanged").length) });
  rows.push({ label: "Status", value: status_word(String(record.status)) });
  return rows;
}

function Detail({ row }: { row: DetailRow }) {
  const changed = row.before !== undefined;
  return (
    <div className="detail-row" data-changed={changed ? "true" : "false"}>
      <span className="detail-label">{row.label}</span>
      <span className="detail-value selectable">
        {changed ? (
          <>
            <s className="detail-before">{row.before}</s> → <span className="detail-after">{row.value}</span>
          </>
        ) : (
          row.value
        )}
      </span>
    </div>
  );
}

function Details({ entries, focus }: { entries: FileDiff[]; focus: InspectorFocus | null }) {
  const record = focus ? entries.find((e) => e.kind === "art" && e.path === focus.path) : undefined;
  if (!record || !focus || focus.id === "palette") return null;
  const layers = (record.layers as LayerRecord[] | undefined) ?? [];
  const layer = focus.id !== "composite" ? layers.find((l) => l.id === focus.id) : undefined;
  const rows = layer ? layer_detail_rows(layer, layers) : composite_detail_rows(record);
  return (
    <section className="inspector-section inspector-details">
      <h4 className="inspector-heading">{layer ? "Selected layer" : "Composite"}</h4>
      {rows.map((r) => (
        <Detail key={r.label} row={r} />
      ))}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="detail-row">
      <span className="detail-label">{label}</span>
      <span className="detail-value selectable">{children}</span>
    </div>
  );
}

export function Inspector(props: InspectorProps) {
  const { version, number, entries, focus, working, workingFile, isTip, onHide, selectedFile, onSelectFile } = props;
  const { artistMode } = useArtistMode();
  const { current, rollbackToCommit, saving } = useRepository();
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const title = working ? "Details" : artistMode ? "Version" : "Commit";
  const header = (
    <PanelHeader
      title={title}
      actions={<IconButton icon={SidebarSimpleIcon} label="Hide inspector" active tourId="inspector" iconClassName="mirrored" onClick={onHide} />}
    />
  );

  let body: ReactNode;
  if (working) {
    body = workingFile ? (
      <>
        <section className="inspector-section">
          <Row label="Status">
            <span className="badge badge-warning">Unsaved changes</span>
          </Row>
          <Row label="File">
            <span className={artistMode ? "" : "mono"}>{artistMode ? base_name(workingFile) : workingFile}</span>
            <IconButton
              icon={FolderOpenIcon}
              size={14}
              label="Go to file"
              disabled={!is_desktop_shell() || !current}
              onClick={() => {
                if (current) void get_bridge()?.reveal(current.path).catch(() => {});
              }}
            />
          </Row>
        </section>
        <Details entries={entries} focus={focus} />
      </>
    ) : (
      <p className="inspector-empty">No changes to show.</p>
    );
  } else if (version) {
    const files = version.changes;
    const palettes = entries.filter((e) => e.kind === "palette");
    body = (
      <>
        <section className="inspector-section">
          {artistMode ? <Row label="Version">{`Version ${number}`}</Row> : <Row label="Hash">{<span className="mono">{short_hash(version.hash)}</span>}</Row>}
          <Row label="Author">{version.author}</Row>
          <Row label="Date">
            <span className="muted">{format_full_date(version.timestamp)}</span>
          </Row>
        </section>
        <section className="inspector-section">
          <p className="inspector-message selectable">{version.message}</p>
        </section>
        <section className="inspector-section">
          <h4 className="inspector-heading">Changed files ({files.length})</h4>
          {files.map((f) => {
            const palette = palettes.find((p) => p.path.startsWith(`${f.path}::`));
            return (
              <div key={f.path}>
                <button
                  type="button"
                  className="inspector-file"
                  data-selected={selectedFile === f.path ? "true" : "false"}
                  onClick={() => onSelectFile(f.path)}
                >
                  <StatusBadge letter={f.status} />
                  <span className={artistMode ? "" : "mono"}>{artistMode ? base_name(f.path) : f.path}</span>
                </button>
                {palette && (
                  <button
                    type="button"
                    className="inspector-file inspector-palette"
                    data-selected={focus?.path === f.path && focus.id === "palette" ? "true" : "false"}
                    onClick={() => onSelectFile(f.path, "palette")}
                  >
                    <PaletteIcon size={14} />
                    <span className={artistMode ? "" : "mono"}>{artistMode ? display_name(palette.path) : palette.path}</span>
                  </button>
                )}
              </div>
            );
          })}
        </section>
        <Details entries={entries} focus={focus} />
      </>
    );
  } else {
    body = <p className="inspector-empty">Select a commit to inspect its details.</p>;
  }

  const restore = async () => {
    if (!version) return;
    setError(null);
    try {
      await rollbackToCommit(version.id);
      setConfirm(false);
    } catch (reason) {
      setError(error_text(reason));
    }
  };

  return (
    <section className="panel-frame raised inspector">
      {header}
      <div className="panel-body inspector-body" data-scroll="true">
        {body}
      </div>
      {version && !working && (
        <div className="inspector-footer">
          <Button
            className="inspector-restore"
            disabled={saving}
            onClick={() => {
              setError(null);
              setConfirm(true);
            }}
          >
            <ArrowCounterClockwiseIcon size={14} />
            {artistMode ? "Restore this version" : "Roll back to this commit"}
          </Button>
        </div>
      )}
      {confirm && version && (
        <ConfirmDialog
          title={artistMode ? `Restore Version ${number}?` : `Roll back to ${short_hash(version.hash)}?`}
          text={
            isTip
              ? "This discards any unsaved changes and restores your last saved version. No new version is recorded."
              : "This puts that version back on disk and saves the result as a new version. Nothing in your history is lost — you can always come back."
          }
          error={error}
          actionLabel={artistMode ? "Restore this version" : "Roll back"}
          busyLabel="Restoring…"
          running={saving}
          onAction={() => void restore()}
          onClose={() => setConfirm(false)}
        />
      )}
    </section>
  );
}
