/*
 * Writes commits as JSON and reads them back through the shared record codec; the log form puts
 * one object on a line.
 */
#include "records/commit_record.h"

namespace ptm {

void commit_json(const Commit& commit, std::string& out) {
  JsonWriter w(out);
  write_record(w, commit);
}

Result<std::string> commits_to_jsonl(std::span<const Commit> commits) {
  std::string out;
  JsonWriter w(out);
  for (const Commit& c : commits) {
    write_record(w, c);
    // Checked after each commit, so a failure returns the error and none of the text built so far.
    if (w.failed()) return CoreError(CoreError::CorruptIndex, w.failure());
    out += '\n';
  }
  return out;
}

JsonResult<Commit> parse_commit(std::string_view line) { return parse_json<Commit>(line); }

bool parse_committed_file(JsonReader& in, std::vector<CommittedFile>& out) {
  return JsonCodec<std::vector<CommittedFile>>::read(in, out);
}

}  // namespace ptm
