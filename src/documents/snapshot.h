#pragma once

// Storing the bytes of a whole document as a new version: members unchanged since the previous
// version are taken over from its manifest, the others are cut into objects batch by batch, and the
// manifest is stored last.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "documents/member_ingest.h"
#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "kra/kra_archive.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// A batch is processed as soon as this many member bytes have been read into it (64 MiB).
inline constexpr uint64_t kSnapshotBatchBytes = 0x4000000;

// Opens the document a snapshot stores once more, from the file it was read from.
using DocumentReopen = std::function<Result<KraArchive>()>;

// The error of a save whose document, read again, was no longer what it had been.
inline constexpr std::string_view kDocumentChangedText = "the document changed while it was being saved";

// Members waiting to be cut into objects, in archive order, and the bytes read for them (reused
// entries count 0).
struct SnapshotBatch {
  std::vector<PendingItem> items;
  uint64_t read_bytes = 0;
};

// Stores the document and returns the content hash of its manifest text: the content id of this
// version. `previous` is the manifest of the version the caller builds on, or null; a member whose
// name, recorded CRC-32 and non-zero recorded size equal a previous entry's takes that entry over
// without being read. Call inside the CPU pool. Errors: CorruptKra for an unreadable archive, a
// member that cannot be opened, two members of one name or a member without a name (checked before
// anything is stored); the errors of reading a member, of ingest_member, of store_objects_batch and
// of put_object. Objects of batches stored before a failure stay stored; no manifest is. `release`, when
// given, is called once every member has been read, before the last batch is ingested: the caller may
// then free the document's bytes, which are not read again. `reopen`, when given, opens the document
// again from where it was read (a file): its members may then let go of their bytes while they are
// cut up, and the one that must be kept whole after all is read again, failing the save with
// kDocumentChangedText when it is no longer as it was.
Result<ContentHash> snapshot_kra(Repository& repo, std::string_view doc_path, ByteView document,
                                 const KraManifest* previous, const std::function<void()>& release = {},
                                 const DocumentReopen& reopen = {});

// Ingests every item in parallel and stores all their objects with one store_objects_batch call; the
// entries in batch order. The first error recorded fails the batch before anything of it is stored.
// `before_storing`, when given, is called once the items are ingested, just before the objects are
// stored. `reopen` is as snapshot_kra has it.
Result<std::vector<KraEntry>> ingest_batch(Repository& repo, std::string_view doc_path, SnapshotBatch batch,
                                           const std::function<void()>& before_storing = {},
                                           const DocumentReopen& reopen = {});

// The default pixel of a layer as R, G, B, A: the member "{layer member}.defaultpixel" of a stored
// version, which Krita writes as B, G, R, A. None when the member is missing, cannot be read or is not
// exactly 4 bytes long.
std::optional<std::array<uint8_t, 4>> read_default_pixel(Repository& repo, std::string_view doc_path,
                                                         std::span<const KraEntry> entries,
                                                         std::string_view layer_member);

namespace detail {
// snapshot_kra with another batch size, so batch boundaries can be shown without 64 MiB members.
Result<ContentHash> snapshot_kra_in_batches(Repository& repo, std::string_view doc_path, ByteView document,
                                            const KraManifest* previous, uint64_t batch_bytes,
                                            const std::function<void()>& release = {},
                                            const DocumentReopen& reopen = {});
}  // namespace detail

}  // namespace ptm
