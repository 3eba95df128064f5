/*
 * Lets the comparison code treat a working file and a stored version alike: each query visits the
 * source's variant and forwards to the reader for that side. A working file answers from its
 * parsed document, a stored version from its manifest and the repository. The readiness calls go
 * before the lookups, because only a working file can still have members to read; for a stored
 * version they succeed at once. Layer pixels take one of two routes for a working file, depending
 * on whether the document runs in low-memory mode. Palette members are picked out by name alone.
 */
#include "views/document_source.h"

#include "documents/kra_rebuild.h"
#include "documents/layer_tiles.h"
#include "foundation/ascii_text.h"
#include "foundation/overloaded.h"
#include "kra/tile_block.h"
#include "render/image_cache.h"
#include "views/layer_change.h"

namespace ptm {

// The two sides get their hash differently. A working file's member is hashed from its bytes on
// every call, while a stored version returns the hash already in its manifest, which for a
// CompositePng entry is the pixel hash and not one of file bytes.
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
              // An entry of this name that is neither Raw nor CompositePng does not end the
              // search; the loop goes on to the next entry.
              if (const auto* png = std::get_if<KraEntry::CompositePng>(&e.value)) return png->pixels_hash;
            }
            return std::nullopt;
          },
      },
      source.value);
}

// A missing member is an empty optional, not an error, and a member of zero bytes is still a
// present value. The working branch has no error return, so callers such as diff_document ask
// source_member_ready first to learn of a failed read.
Result<std::optional<Bytes>> source_entry_bytes(const DocumentSource& source, Repository& repo,
                                                std::string_view tracked_path, std::string_view name) {
  return std::visit(
      Overloaded{
          [&](const DocumentSource::WorkingFile& w) -> Result<std::optional<Bytes>> {
            const auto bytes = find_working_member(*w.kra, name);
            if (!bytes) return std::optional<Bytes>();
            // Copied, so the result owns its bytes independently of the parsed document.
            return std::optional<Bytes>(Bytes(bytes->bytes().begin(), bytes->bytes().end()));
          },
          [&](const DocumentSource::StoredVersion& s) -> Result<std::optional<Bytes>> {
            return read_stored_member(repo, tracked_path, *s.manifest, name);
          },
      },
      source.value);
}

// An empty optional means there is nothing to draw. Only the stored branch uses the memo; the
// working branch is given the image cache folder instead. The stop flag reaches both.
Result<std::optional<LayerRender>> source_layer_pixels(const DocumentSource& source, Repository& repo,
                                                       std::string_view tracked_path, std::string_view image_name,
                                                       std::string_view layer_file, int64_t width, int64_t height,
                                                       const LayerOffset& offset, ObjectMemo& memo,
                                                       const std::atomic<bool>* stop) {
  return std::visit(
      Overloaded{
          [&](const DocumentSource::WorkingFile& w) -> Result<std::optional<LayerRender>> {
            // A layer may have no file name, and then no member path can be built for it.
            if (layer_file.empty()) return std::optional<LayerRender>();
            return read_working_layer(*w.kra, layer_member_path(image_name, layer_file), width, height, offset,
                                      image_cache_folder(repo.repo_dir()), stop);
          },
          [&](const DocumentSource::StoredVersion& s) {
            return render_stored_layer(repo, tracked_path, s.manifest->entries, image_name, layer_file, width, height,
                                       offset, memo, stop);
          },
      },
      source.value);
}

Result<std::optional<LayerRender>> read_working_layer(const ParsedKra& kra, std::string_view member, int64_t width,
                                                      int64_t height, const LayerOffset& offset,
                                                      const std::filesystem::path& cache_folder,
                                                      const std::atomic<bool>* stop) {
  if (width <= 0 || height <= 0) return std::optional<LayerRender>();
  const WorkingEntry::Tiled* entry = find_working_tiled(kra, member);
  // Having no tiled entry under this name counts as no picture, not as a failure.
  if (!entry) return std::optional<LayerRender>();
  // With a cache folder of "repo/cache" this is "repo"; a bare "cache" has no parent and stands
  // for itself.
  const std::filesystem::path repo_folder = cache_folder.has_parent_path() ? cache_folder.parent_path() : cache_folder;
  const std::optional<Rgba> default_pixel = working_default_pixel(kra, member);
  if (!kra.low_memory())
    return render_working_layer(member, entry->header, entry->tiles, entry->tile_hashes, width, height, offset, cache_folder,
                                repo_folder, default_pixel, stop);
  // The picture is looked for before the member is read again: its key needs only the tiles' places
  // and hashes, which the document keeps. A warm low-memory comparison of the generated 3000 x 3000
  // artwork took 82 ms instead of 245 ms (medians of 3 alternating rounds, load average 21 to 30).
  if (auto hit = cached_working_layer(member, entry->header, entry->tiles, entry->tile_hashes, width, height, offset,
                                      cache_folder, repo_folder, default_pixel))
    return hit;
  // Reached only in low-memory mode after a cache miss, so the cost of reading the member again is
  // paid only when the picture must be drawn.
  auto bytes = reread_working_member(kra, entry->index);
  if (!bytes) return std::move(bytes).error();
  // Checked before parsing, so that content of another kind gives no picture, while a tile block
  // that does not parse is an error.
  if (!is_tile_data_block(*bytes)) return std::optional<LayerRender>();
  auto block = parse_tile_block(*bytes);
  if (!block) return std::move(block).error();
  // The tiles come from the second read, but the header and hashes from the kept entry, so both
  // must describe the same member content.
  return render_working_layer(member, entry->header, block->tiles, entry->tile_hashes, width, height, offset, cache_folder,
                              repo_folder, default_pixel, stop);
}

// Despite the general name, only palette members are returned; the full member list is filtered
// first.
std::vector<std::string> source_entry_keys(const DocumentSource& source) {
  return document_palette_names(std::visit(
      Overloaded{
          [](const DocumentSource::WorkingFile& w) { return list_working_members(*w.kra); },
          [](const DocumentSource::StoredVersion& s) { return list_stored_members(*s.manifest); },
      },
      source.value));
}

// The result holds views, not copies, so the document or manifest behind the source must outlive
// it unchanged.
std::vector<std::string_view> source_member_names(const DocumentSource& source) {
  return std::visit(Overloaded{
                        [](const DocumentSource::WorkingFile& w) { return working_member_names(*w.kra); },
                        [](const DocumentSource::StoredVersion& s) {
                          std::vector<std::string_view> names;
                          names.reserve(s.manifest->entries.size());
                          for (const KraEntry& e : s.manifest->entries) names.push_back(e.path());
                          return names;
                        },
                    },
                    source.value);
}

Status source_member_ready(const DocumentSource& source, std::string_view name) {
  if (const auto* w = std::get_if<DocumentSource::WorkingFile>(&source.value))
    return working_members_ready(*w->kra, name);
  return {};
}

Status source_layer_ready(const DocumentSource& source, std::string_view member) {
  if (const auto* w = std::get_if<DocumentSource::WorkingFile>(&source.value))
    return working_layer_members_ready(*w->kra, member);
  return {};
}

// diff_document calls this after the layer jobs and before finishing the tile comparison. An error
// here fails the whole comparison, even when layer records have already gone to the callback.
Status source_fully_read(const DocumentSource& source) {
  if (const auto* w = std::get_if<DocumentSource::WorkingFile>(&source.value)) return w->kra->decode_all();
  return {};
}

// Keeps the input order and any duplicates. "Doc/Palettes/warm.txt" passes by its folder and
// "warm.KPL" by its ending, while "Doc/layers/layer2" passes neither test. The folder text may
// stand anywhere in the name, so "mypalettes/a" passes too.
std::vector<std::string> document_palette_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (ascii_lowered(name).find("palettes/") != std::string::npos || is_palette_file(name)) out.push_back(name);
  return out;
}

bool is_palette_file(std::string_view name) {
  // Held in a variable because the view compared below points into it.
  const std::string lower = ascii_lowered(name);
  // The dot is part of each ending: "a.gpl" matches, "agpl" and "a.gpl.bak" do not.
  for (const std::string_view ending : {".gpl", ".kpl", ".aco", ".ase"})
    if (std::string_view(lower).ends_with(ending)) return true;
  return false;
}

}  // namespace ptm
