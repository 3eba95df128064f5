/*
 * Turns a backup's manifest into JSON and back with the shared record codec, driven by the
 * header's field tables.
 */
#include "records/backup_manifest.h"

namespace ptm {

std::string backup_manifest_json(const BackupManifest& manifest) { return to_json(manifest); }

JsonResult<BackupManifest> parse_backup_manifest(std::string_view bytes) { return parse_json<BackupManifest>(bytes); }

bool parse_backup_entry(JsonReader& in, BackupEntry& out) { return JsonCodec<BackupEntry>::read(in, out); }

}  // namespace ptm
