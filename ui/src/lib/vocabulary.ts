// The recurring word pairs of the two vocabularies: artist words with the artist view on,
// technical words with it off. Each screen picks its own texts; these are the shared ones.

import { base_name } from "./format";

/** A count of versions: "1 version", "3 versions" in the artist view; "1 commit", "3 commits" in the technical one. */
export function version_count(artistMode: boolean, count: number): string {
  const word = artistMode ? "version" : "commit";
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function short_hash(hash: string): string {
  return hash.slice(0, 7);
}

/** "Version {n}" in the artist view; the short hash in the technical one. */
export function version_title(artistMode: boolean, number: number, hash: string): string {
  return artistMode ? `Version ${number}` : short_hash(hash);
}

/** A file by its name in the artist view, by its path in the technical one. */
export function file_label(artistMode: boolean, path: string): string {
  return artistMode ? base_name(path) : path;
}
