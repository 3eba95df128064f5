import { TrashIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { IconButton } from "../../components/IconButton";
import { error_text } from "../../lib/bridge";
import { useStashes } from "../../lib/data_hooks";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { stash_caption, stash_title, type StashEntry } from "../side/stash_text";
import { NO_ARTWORK, remove_all_text, remove_one_text, shelf_texts } from "./settings_model";

type Question = null | { one: StashEntry } | "all";

export function ShelfTab() {
  const { current, refreshNonce, saving, dropStash, dropAllStashes } = useRepository();
  const { artistMode } = useArtistMode();
  const stashes = useStashes(current?.path ?? "", refreshNonce) as StashEntry[];
  const [question, setQuestion] = useState<Question>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const texts = shelf_texts(artistMode);

  if (!current) return <p className="settings-empty">{NO_ARTWORK}</p>;

  const ask = (q: Question) => {
    setError(null);
    setQuestion(q);
  };
  const remove = async () => {
    if (question === null) return;
    setRunning(true);
    setError(null);
    try {
      if (question === "all") await dropAllStashes();
      else await dropStash(question.one.id);
      setQuestion(null);
    } catch (reason) {
      setError(error_text(reason));
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="settings-tab">
      {stashes.length === 0 ? (
        <p className="settings-empty">{texts.empty}</p>
      ) : (
        <>
          <ul className="shelf-list">
            {stashes.map((s) => (
              <li key={s.id} className="shelf-row">
                <span className="shelf-row-text">
                  <span className="shelf-title">{stash_title(s)}</span>
                  <span className="shelf-caption">{stash_caption(s)}</span>
                </span>
                <span className="shelf-remove">
                  <IconButton icon={TrashIcon} label={texts.removeTooltip} size={14} disabled={saving} onClick={() => ask({ one: s })} />
                </span>
              </li>
            ))}
          </ul>
          <div className="settings-buttons">
            <Button variant="destructive" disabled={saving} onClick={() => ask("all")}>
              {texts.removeAll}
            </Button>
          </div>
        </>
      )}
      {question !== null && (
        <ConfirmDialog
          title={question === "all" ? texts.removeAllTitle : texts.removeOneTitle}
          text={question === "all" ? remove_all_text(artistMode, stashes.length) : remove_one_text(artistMode, stash_title(question.one))}
          error={error}
          actionLabel={question === "all" ? "Remove all" : "Remove"}
          busyLabel="Removing…"
          variant="destructive"
          running={running}
          onAction={() => void remove()}
          onClose={() => setQuestion(null)}
        />
      )}
    </div>
  );
}
