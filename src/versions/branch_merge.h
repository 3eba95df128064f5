#pragma once

// Bringing another branch's work into the current branch: a fast-forward when the current branch
// only lags behind, otherwise a merge version with two parents whose files are combined path by path
// against the newest common ancestor. Files changed on both sides are not combined inside: the
// source's file wins (unless the source deleted it) and the entry is marked "C".

#include <span>
#include <string_view>

#include "foundation/files.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "store/object_store.h"
#include "store/repository.h"

namespace ptm {

// Merges the branch `source` (compared byte for byte) into the current branch and saves. Returns
// the source's tip version on a fast-forward, else the new merge version "Merge {source} into
// {current}". Errors: NothingToMerge (the current branch itself, or work already part of it),
// NoSuchBranch (unknown or without a version), UnsavedChanges, NoSuchCommit (a tip that names no
// version whose file set can be rebuilt; HistoryDamaged instead when the handle lacks part of its
// history), and those of switching the working folder (UnsavedChanges also when the artist saves
// while it runs) and saving. The working files are written through repo.env(). Call inside the CPU
// pool.
Result<Commit> merge_branches(Repository& repo, std::string_view source, std::string_view author);

// The first version in history order with exactly this id, or null.
const Commit* find_commit_by_id(std::span<const Commit> versions, std::string_view id);

}  // namespace ptm
