// Small preference contexts: the artist or technical vocabulary, the legacy history views and the
// author name; and the record of which artworks were checked for problems.

import { useMemo, type ReactNode } from "react";
import { make_context } from "./context";
import { read_flag, read_json_array, read_text, STORAGE_KEYS, write_flag, write_json, write_text } from "./storage";
import { useStoredState } from "./stored_state";

interface FlagValue {
  toggle: () => void;
}

export interface ArtistModeValue extends FlagValue {
  artistMode: boolean;
}
export interface LegacyHistoryValue extends FlagValue {
  legacy: boolean;
}
export interface AuthorNameValue {
  authorName: string;
  setAuthorName: (name: string) => void;
}

const [ArtistModeContext, useArtistMode] = make_context<ArtistModeValue>(
  "useArtistMode must be used within an ArtistModeProvider",
);
const [LegacyHistoryContext, useLegacyHistory] = make_context<LegacyHistoryValue>(
  "useLegacyHistory must be used within a LegacyHistoryProvider",
);
const [AuthorNameContext, useAuthorName] = make_context<AuthorNameValue>(
  "useAuthorName must be used within an AuthorNameProvider",
);
export { useArtistMode, useLegacyHistory, useAuthorName };

/** A stored "true"/"false" flag with a toggle. */
export function useStoredFlag(key: string, absentIsOn: boolean): [boolean, () => void] {
  const [on, setOn] = useStoredState(
    () => read_flag(key, absentIsOn),
    (value) => write_flag(key, value),
  );
  return [on, () => setOn((v) => !v)];
}

export function ArtistModeProvider({ children }: { children: ReactNode }) {
  const [artistMode, toggle] = useStoredFlag(STORAGE_KEYS.artistMode, true);
  const value = useMemo(() => ({ artistMode, toggle }), [artistMode]);
  return <ArtistModeContext.Provider value={value}>{children}</ArtistModeContext.Provider>;
}

export function LegacyHistoryProvider({ children }: { children: ReactNode }) {
  const [legacy, toggle] = useStoredFlag(STORAGE_KEYS.legacyHistory, false);
  const value = useMemo(() => ({ legacy, toggle }), [legacy]);
  return <LegacyHistoryContext.Provider value={value}>{children}</LegacyHistoryContext.Provider>;
}

export function AuthorNameProvider({ children }: { children: ReactNode }) {
  const [authorName, setAuthorName] = useStoredState(
    () => read_text(STORAGE_KEYS.authorName) ?? "",
    (name) => write_text(STORAGE_KEYS.authorName, name),
  );
  const value = useMemo(() => ({ authorName, setAuthorName }), [authorName]);
  return <AuthorNameContext.Provider value={value}>{children}</AuthorNameContext.Provider>;
}

/** The name sent with every command that takes an author. */
export function author_or_you(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  return trimmed === "" ? "You" : trimmed;
}

/** The stored author name as the commands get it, read at the moment of the call. */
export function stored_author(): string {
  return author_or_you(read_text(STORAGE_KEYS.authorName));
}

function checked_repos(): string[] {
  return read_json_array(STORAGE_KEYS.checkedRepos).filter((p): p is string => typeof p === "string");
}

export function mark_repo_checked(path: string): void {
  const paths = checked_repos();
  if (!paths.includes(path)) write_json(STORAGE_KEYS.checkedRepos, [...paths, path]);
}

export function was_repo_checked(path: string): boolean {
  return checked_repos().includes(path);
}
