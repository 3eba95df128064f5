import { ArchiveIcon, BroomIcon, FolderOpenIcon, HardDriveIcon, ShieldCheckIcon } from "@phosphor-icons/react";
import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { SelectField } from "../../components/SelectField";
import { error_text, get_bridge, is_desktop_shell } from "../../lib/bridge";
import { invoke } from "../../lib/client";
import { useRepository } from "../../lib/repository";
import type { RepoSettingsProps } from "./PerformanceTab";
import { SettingBlock, SwitchRow } from "./SettingRows";
import { backup_age_text, cache_size_bytes, cache_size_value, CACHE_SIZE_OPTIONS, NO_ARTWORK } from "./settings_model";

export const STORE_ROOT_CAPTION =
  "By default each artwork's history lives in a hidden folder beside it, so it travels with your files and stays on the same drive. Changing this doesn't move existing history: while a folder is chosen here, histories kept beside their artworks aren't found, until you reset it.";

/**
 * The folder under which histories are kept. Whatever the folder dialog answers goes to the command
 * as it is; the command decides whether it can serve, and its refusal is shown here.
 */
function StoreRootField() {
  const { saving } = useRepository();
  const shell = is_desktop_shell();
  const [root, setRoot] = useState<string | null>(null);
  const [changing, setChanging] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!shell) return;
    let live = true;
    invoke<unknown>("get_store_root").then(
      (answer) => live && setRoot(typeof answer === "string" ? answer : null),
      () => live && setRoot(null),
    );
    return () => {
      live = false;
    };
  }, [shell]);

  const apply = async (path: string | null) => {
    setChanging(true);
    setError(null);
    try {
      await invoke("set_store_root", { path });
      const kept = path?.trim() ?? "";
      setRoot(kept === "" ? null : kept);
    } catch (reason) {
      setError(error_text(reason));
    } finally {
      setChanging(false);
    }
  };
  const choose = async () => {
    const bridge = get_bridge();
    if (!bridge) return;
    const folder = await bridge.dialog.open({ title: "Choose where to keep version history", directory: true });
    if (typeof folder === "string" && folder !== "") await apply(folder);
  };

  const busy = changing || saving;
  return (
    <SettingBlock icon={FolderOpenIcon} title="Where version history is kept" caption={STORE_ROOT_CAPTION}>
      <div className="store-root">
        <span className={root === null ? "store-root-value" : "store-root-value mono selectable"} data-testid="store-root">
          {root ?? "Beside each artwork"}
        </span>
        <Button size="sm" disabled={!shell || busy} onClick={() => void choose()}>
          Choose…
        </Button>
        {root !== null && (
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void apply(null)}>
            Reset
          </Button>
        )}
      </div>
      {error && <p className="dialog-error store-root-error">{error}</p>}
    </SettingBlock>
  );
}

export interface StorageTabProps extends RepoSettingsProps {
  lastBackupAt: string | undefined;
  onCleanup: () => void;
  onCheck: () => void;
}

export function StorageTab({ hasArtwork, config, change, lastBackupAt, onCleanup, onCheck }: StorageTabProps) {
  const shell = is_desktop_shell();
  const checkButton = (
    <Button disabled={!shell} onClick={onCheck}>
      <ShieldCheckIcon size={14} />
      Check for problems…
    </Button>
  );
  return (
    <div className="settings-tab">
      <StoreRootField />
      {hasArtwork ? (
        <>
          <SettingBlock
            icon={HardDriveIcon}
            title="Preview cache size"
            caption="How much space diff previews may use on disk. Oldest previews are cleared first once you go over — they regenerate automatically when needed again."
          >
            <div className="settings-select">
              <SelectField
                label="Preview cache size"
                value={cache_size_value(config)}
                options={CACHE_SIZE_OPTIONS}
                disabled={!config}
                onChange={(mb) => change({ cacheMaxBytes: cache_size_bytes(Number(mb)) })}
              />
            </div>
          </SettingBlock>
          <SwitchRow
            icon={ArchiveIcon}
            label="Compact storage for heavily-revised art"
            caption="Shrinks version history for files with many small edits by 2–10x, at the cost of a little extra time on each save and restore. Safe to turn on or off at any point — past versions are unaffected either way."
            active={config?.tilePixelDeltas ?? false}
            onToggle={() => config && change({ tilePixelDeltas: !config.tilePixelDeltas })}
          />
          <div className="settings-buttons">
            <Button disabled={!shell} onClick={onCleanup}>
              <BroomIcon size={14} />
              Clean up storage…
            </Button>
            {checkButton}
          </div>
          <p className="settings-caption settings-backup-age">{backup_age_text(lastBackupAt)}</p>
        </>
      ) : (
        <>
          <p className="settings-empty">{NO_ARTWORK}</p>
          <div className="settings-buttons">{checkButton}</div>
        </>
      )}
    </div>
  );
}
