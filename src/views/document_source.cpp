#include "views/document_source.h"

#include "documents/kra_rebuild.h"
#include "documents/layer_tiles.h"
#include "foundation/ascii_text.h"

namespace ptm {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<ContentHash> source_entry_hash(const DocumentSource& source, std::string_view name) {
  return std::visit(
      Overloaded{
          [&](const DocumentSource::WorkingFile& w) -> std::optional<ContentHash> {
            const auto bytes = find_working_member(*w.kra, name);
            if (!bytes) return std::nullopt;
            return content_hash(bytes->bytes());
          },
          [&](const DocumentSource::StoredVersion& s) -> std::optional<ContentHash> {
            for (const KraEntry& e : s.manifest->entries) {
              if (e.path() != name) continue;
              if (const auto* raw = std::get_if<KraEntry::Raw>(&e.value)) return raw->blob;
              if (const auto* png = std::get_if<KraEntry::CompositePng>(&e.value)) return png->pixels_hash;
            }
            return std::nullopt;
          },
      },
      source.value);
}

Result<std::optional<Bytes>> source_entry_bytes(const DocumentSource& source, Repository& repo,
                                                std::string_view tracked_path, std::string_view name) {
  return std::visit(
      Overloaded{
          [&](const DocumentSource::WorkingFile& w) -> Result<std::optional<Bytes>> {
            const auto bytes = find_working_member(*w.kra, name);
            if (!bytes) return std::optional<Bytes>();
            return std::optional<Bytes>(Bytes(bytes->bytes().begin(), bytes->bytes().end()));
          },
          [&](const DocumentSource::StoredVersion& s) -> Result<std::optional<Bytes>> {
            return read_stored_member(repo, tracked_path, *s.manifest, name);
          },
      },
      source.value);
}

std::vector<std::string> source_entry_keys(const DocumentSource& source) {
  return document_palette_names(std::visit(
      Overloaded{
          [](const DocumentSource::WorkingFile& w) { return list_working_members(*w.kra); },
          [](const DocumentSource::StoredVersion& s) { return list_stored_members(*s.manifest); },
      },
      source.value));
}

std::vector<std::string> document_palette_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (ascii_lowered(name).find("palettes/") != std::string::npos || is_palette_file(name)) out.push_back(name);
  return out;
}

bool is_palette_file(std::string_view name) {
  const std::string lower = ascii_lowered(name);
  for (const std::string_view ending : {".gpl", ".kpl", ".aco", ".ase"})
    if (std::string_view(lower).ends_with(ending)) return true;
  return false;
}

}  // namespace ptm
