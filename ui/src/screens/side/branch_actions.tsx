// Switching, creating, merging and removing version lines, shared by the history, the branch list
// and the version map; an operation refused for unsaved work can be retried once it is set aside.

import { useCallback, useRef, useState, type ReactNode } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { SelectField } from "../../components/SelectField";
import { error_text } from "../../lib/bridge";
import { is_unsaved_changes_error } from "../../lib/client";
import { useBranches } from "../../lib/data_hooks";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";

type Operation = () => Promise<void>;

/** The one-line field of a dialog: focused when it opens; Enter submits. */
function FocusedField(props: { value: string; placeholder: string; onChange: (v: string) => void; onEnter: () => void }) {
  return (
    <input
      className="text-field"
      autoFocus
      value={props.value}
      placeholder={props.placeholder}
      onChange={(e) => props.onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") props.onEnter();
      }}
    />
  );
}

export function SetAsideDialog({ onClose, onDone }: { onClose: () => void; onDone?: () => void }) {
  const { artistMode } = useArtistMode();
  const { createStash, saving } = useRepository();
  const [label, setLabel] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (saving) return;
    setError(null);
    try {
      await createStash(label.trim(), null);
    } catch (reason) {
      setError(error_text(reason));
      return;
    }
    onClose();
    onDone?.();
  };
  return (
    <ConfirmDialog
      title={artistMode ? "Set your work aside" : "Stash changes"}
      text={
        artistMode
          ? "This tucks away everything you've changed and puts those files back the way they were at your last version. Nothing is lost — bring it back whenever you like."
          : "Stashes all working-tree changes and reverts those files to the current tip. Restore them later from the panel menu."
      }
      error={error}
      actionLabel={artistMode ? "Set aside" : "Stash"}
      busyLabel="Setting aside…"
      running={saving}
      onAction={() => void submit()}
      onClose={onClose}
    >
      <FocusedField value={label} placeholder={artistMode ? "What's this? (optional)" : "message (optional)"} onChange={setLabel} onEnter={() => !saving && void submit()} />
    </ConfirmDialog>
  );
}

export interface CreateRequest {
  commitId: string | null;
  number: number | null;
}

function NewBranchDialog({ request, currentName, onClose }: { request: CreateRequest; currentName: string; onClose: () => void }) {
  const { artistMode } = useArtistMode();
  const { current, refreshNonce, createBranch, saving } = useRepository();
  const branches = useBranches(current?.path ?? "", refreshNonce);
  const [name, setName] = useState("");
  const [base, setBase] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const forVersion = request.commitId !== null;
  const n = request.number;
  const title = forVersion
    ? artistMode
      ? `Start a new line from ${n !== null ? `Version ${n}` : "this version"}`
      : "Create a branch here"
    : artistMode
      ? "Start a new version line"
      : "Create a branch";
  const text = forVersion
    ? artistMode
      ? `Your artwork goes back to ${n !== null ? `Version ${n}` : "that version"} and the new line starts there. Everything after it stays safe on the line you're on now.`
      : `The new branch starts at ${n !== null ? `version ${n}` : "the selected commit"}; the working tree is rewritten to that commit's files.`
    : artistMode
      ? "Try an idea without touching your current work. New versions you save will live on this line until you bring them back together."
      : "The new branch starts at the chosen base branch's latest commit; new commits land on it until you switch back.";
  const create = async () => {
    if (name.trim() === "" || saving) return;
    setError(null);
    try {
      await createBranch(name, base !== null && base !== currentName ? base : null, request.commitId);
      onClose();
    } catch (reason) {
      if (is_unsaved_changes_error(reason)) {
        setError(
          artistMode
            ? "You have work that isn't saved as a version yet. Save it first, then start the new line."
            : "The working tree has uncommitted changes. Commit them before branching from another branch.",
        );
      } else setError(error_text(reason));
    }
  };
  return (
    <ConfirmDialog
      title={title}
      text={text}
      error={error}
      actionLabel="Create"
      busyLabel="Creating…"
      running={saving}
      actionDisabled={name.trim() === ""}
      onAction={() => void create()}
      onClose={onClose}
    >
      <FocusedField value={name} placeholder={artistMode ? "e.g. new-hair-color" : "branch name"} onChange={setName} onEnter={() => void create()} />
      {!forVersion && branches.length > 1 && (
        <label className="field-label">
          {artistMode ? "Start from" : "Base branch"}
          <SelectField
            value={base ?? currentName}
            onChange={setBase}
            options={branches.map((b) => ({
              value: b.name,
              label: b.name === currentName ? `${b.name}${artistMode ? " (where you are now)" : " (current)"}` : b.name,
            }))}
          />
        </label>
      )}
    </ConfirmDialog>
  );
}

export interface BranchActions {
  run: (operation: Operation) => Promise<boolean>;
  error: string | null;
  setError: (error: string | null) => void;
  switchTo: (name: string) => void;
  askMerge: (name: string) => void;
  askDelete: (name: string) => void;
  askCreate: (commitId?: string | null, number?: number | null) => void;
  saving: boolean;
  dialogs: ReactNode;
}

export function useBranchActions(currentName: string, onShowChanges: () => void): BranchActions {
  const { artistMode } = useArtistMode();
  const { switchBranch, mergeBranch, deleteBranch, saving } = useRepository();
  const [error, setError] = useState<string | null>(null);
  const retry = useRef<Operation | null>(null);
  const [unsavedOpen, setUnsavedOpen] = useState(false);
  const [setAsideForRetry, setSetAsideForRetry] = useState(false);
  const [mergeSource, setMergeSource] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<string | null>(null);
  const [createRequest, setCreateRequest] = useState<CreateRequest | null>(null);
  const savingRef = useRef(saving);
  savingRef.current = saving;

  const run = useCallback(async (operation: Operation) => {
    setError(null);
    try {
      await operation();
      return true;
    } catch (reason) {
      if (is_unsaved_changes_error(reason)) {
        retry.current = operation;
        setUnsavedOpen(true);
      } else setError(error_text(reason));
      return false;
    }
  }, []);

  const switchTo = useCallback(
    (name: string) => {
      if (name === currentName || savingRef.current) return;
      void run(() => switchBranch(name));
    },
    [currentName, run, switchBranch],
  );

  const word = (a: string, t: string) => (artistMode ? a : t);
  const dialogs = (
    <>
      {unsavedOpen && (
        <ConfirmDialog
          title="Unsaved changes"
          text={word(
            "You have work that isn't saved as a version yet. Save it first so nothing gets lost — or set it aside and pick it up later.",
            "The working tree has uncommitted changes. Commit, stash, or undo them before switching branches.",
          )}
          running={false}
          onClose={() => {
            setUnsavedOpen(false);
            retry.current = null;
          }}
          extraButtons={
            <Button
              onClick={() => {
                setUnsavedOpen(false);
                setSetAsideForRetry(true);
              }}
            >
              {word("Set it aside", "Stash it")}
            </Button>
          }
          actionLabel="Go to Changes"
          onAction={() => {
            setUnsavedOpen(false);
            retry.current = null;
            onShowChanges();
          }}
        />
      )}
      {setAsideForRetry && (
        <SetAsideDialog
          onClose={() => setSetAsideForRetry(false)}
          onDone={() => {
            const operation = retry.current;
            retry.current = null;
            if (operation) void run(operation);
          }}
        />
      )}
      {mergeSource !== null && (
        <ConfirmDialog
          title={word(`Bring ${mergeSource} into ${currentName}?`, `Merge ${mergeSource}?`)}
          text={`Everything from ${mergeSource} comes into ${currentName}. If the same artwork changed in both, the version from ${mergeSource} wins and the file is flagged for review.`}
          actionLabel={word("Bring it in", "Merge")}
          busyLabel="Merging…"
          running={saving}
          onAction={() => {
            const source = mergeSource;
            void run(() => mergeBranch(source)).then(() => setMergeSource(null));
          }}
          onClose={() => setMergeSource(null)}
        />
      )}
      {deleteTarget !== null && (
        <ConfirmDialog
          title={word(`Remove ${deleteTarget}?`, `Delete ${deleteTarget}?`)}
          text="The versions saved on it stay in your history. Only the label goes away."
          actionLabel={word("Remove", "Delete")}
          busyLabel="Removing…"
          variant="destructive"
          running={saving}
          onAction={() => {
            const target = deleteTarget;
            void run(() => deleteBranch(target)).then(() => setDeleteTarget(null));
          }}
          onClose={() => setDeleteTarget(null)}
        />
      )}
      {createRequest !== null && <NewBranchDialog request={createRequest} currentName={currentName} onClose={() => setCreateRequest(null)} />}
    </>
  );

  return {
    run,
    error,
    setError,
    switchTo,
    askMerge: setMergeSource,
    askDelete: setDeleteTarget,
    askCreate: (commitId = null, number = null) => setCreateRequest({ commitId: commitId ?? null, number: number ?? null }),
    saving,
    dialogs,
  };
}
