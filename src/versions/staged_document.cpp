#include "versions/staged_document.h"

#include "documents/kra_rebuild.h"
#include "foundation/core_error.h"
#include "kra/kra_archive.h"
#include "kra/zip_writer.h"
#include "versions/layer_stage.h"

namespace ptm {

namespace {

constexpr CoreError::Kind kRefused = CoreError::LayerCommitFailed;
constexpr std::string_view kLayersEndTag = "</layers>";

CoreError refused(std::string text) { return CoreError(kRefused, std::move(text)); }

std::string shown_colour_space(const std::string& value) { return value.empty() ? "?" : value; }

}  // namespace

Result<Bytes> combine_layers(ByteView working, ByteView reduced_saved, const std::set<std::string>& chosen) {
  auto working_bytes = read_maindoc(working);
  if (!working_bytes) return std::move(working_bytes).error();
  auto saved_bytes = read_maindoc(reduced_saved);
  if (!saved_bytes) return std::move(saved_bytes).error();
  if (auto st = check_maindoc_utf8(*working_bytes, LayerSource::working); !st) return std::move(st).error();
  if (auto st = check_maindoc_utf8(*saved_bytes, LayerSource::saved); !st) return std::move(st).error();
  auto work_doc = parse_maindoc_side(*working_bytes, LayerSource::working);
  if (!work_doc) return std::move(work_doc).error();
  auto saved_doc = parse_maindoc_side(*saved_bytes, LayerSource::saved);
  if (!saved_doc) return std::move(saved_doc).error();
  const XmlDocument& w = *work_doc;
  const XmlDocument& s = *saved_doc;
  auto working_image = image_element_of(w, kRefused);
  if (!working_image) return std::move(working_image).error();
  auto saved_image = image_element_of(s, kRefused);
  if (!saved_image) return std::move(saved_image).error();

  const std::string saved_space = attr_or_empty(s, *saved_image, "colorspacename");
  const std::string working_space = attr_or_empty(w, *working_image, "colorspacename");
  if (saved_space != working_space) {
    return refused("this artwork's color space changed (" + shown_colour_space(saved_space) + " \u2192 " +
                   shown_colour_space(working_space) + ") \u2014 save the whole artwork instead");
  }
  const std::string working_image_name = attr_or_empty(w, *working_image, "name");
  const std::string saved_image_name = attr_or_empty(s, *saved_image, "name");
  auto working_layers = layers_element_of(w, *working_image, kRefused);
  if (!working_layers) return std::move(working_layers).error();
  const std::vector<size_t> working_top = layer_children(w, *working_layers);
  auto saved_layers = layers_element_of(s, *saved_image, kRefused);
  if (!saved_layers) return std::move(saved_layers).error();
  const LayerSelection selection = select_layers(w, working_top, s, layer_children(s, *saved_layers), chosen);

  NameSet chosen_files;
  for (const StagedLayer& entry : selection)
    if (entry.source == LayerSource::working) chosen_files.merge(attr_value_set(w, entry.element, "filename"));

  auto pool = layer_member_names(working, working_image_name);
  if (!pool) return std::move(pool).error();
  auto saved_stems = layer_member_names(reduced_saved, saved_image_name);
  if (!saved_stems) return std::move(saved_stems).error();
  pool->merge(*saved_stems);
  uint64_t counter = next_layer_number(*pool).value_or(0) + 1;

  NameSet assigned;
  std::vector<FileRename> renames;
  std::vector<std::string> texts;
  texts.reserve(selection.size());
  for (const StagedLayer& entry : selection) {
    if (entry.source == LayerSource::working) {
      texts.emplace_back(w.markup(entry.element));
      continue;
    }
    std::vector<TextEdit> edits;
    for (const std::string& value : attr_values(s, entry.element, "filename")) {
      std::string name = value;
      if (chosen_files.contains(value) || assigned.contains(value)) {
        name = next_free_layer_name(counter,
                                    [&](const std::string& n) { return pool->contains(n) || assigned.contains(n); });
        // A rename that finds no attribute would leave the layer naming the files of another.
        if (rename_attribute_values(s, entry.element, "filename", value, name, edits) == 0)
          return refused("layer file " + value + " could not be renamed");
      }
      assigned.insert(name);
      renames.push_back(FileRename{value, std::move(name)});
    }
    texts.push_back(edited_markup(s, entry.element, std::move(edits)));
  }

  const XmlSpan& span = w.element(*working_layers).span;
  const std::string& text = w.text();
  if (span.is_empty_element() || !std::string_view(text).substr(span.begin, span.end - span.begin).ends_with(kLayersEndTag))
    return refused(std::string(kNoLayersToChoose));
  if (text[span.start_tag_end - 1] != '>') return refused("<layers> tag is malformed");
  const size_t insert_at = span.start_tag_end;
  const size_t resume_at = working_top.empty() ? insert_at : w.element(working_top.back()).span.end;

  std::string staged;
  size_t size = text.size();
  for (const std::string& t : texts) size += t.size() + 1;
  staged.reserve(size);
  staged.append(text, 0, insert_at);
  for (const std::string& t : texts) {
    staged += '\n';
    staged += t;
  }
  staged.append(text, resume_at, std::string::npos);
  return write_staged_kra(working, reduced_saved, staged, working_image_name, saved_image_name, chosen_files,
                          renames);
}

Result<Bytes> write_staged_kra(ByteView working, ByteView reduced_saved, std::string_view staged_maindoc,
                               std::string_view working_image_name, std::string_view saved_image_name,
                               const NameSet& chosen_files, const std::vector<FileRename>& renames) {
  auto working_zip = open_kra_archive(working);
  if (!working_zip) return std::move(working_zip).error();
  auto saved_zip = open_kra_archive(reduced_saved);
  if (!saved_zip) return std::move(saved_zip).error();
  const std::string working_prefix = layer_folder_prefix(working_image_name);

  MemoryZipSink sink;
  ZipWriter zip(sink);
  const auto keep = [&](std::string_view name) {
    if (name == "preview.png" || name == "mergedimage.png") return false;
    if (const auto stem = member_stem(name, working_prefix)) return chosen_files.contains(std::string(*stem));
    return true;
  };
  if (auto st = copy_members_with_maindoc(*working_zip, staged_maindoc, kMemberDeflateLevel, keep, zip); !st)
    return std::move(st).error();
  if (auto st = copy_renamed_layer_files(*saved_zip, layer_folder_prefix(saved_image_name), working_prefix, renames,
                                         zip);
      !st)
    return std::move(st).error();
  if (auto st = zip.finish(); !st) return std::move(st).error();
  return sink.take();
}

Result<Bytes> stage_chosen_layers(Repository& repo, std::string_view path, std::string_view saved_content_id,
                                  ByteView working, const std::set<std::string>& chosen) {
  auto reduced = stage_layers(repo, path, saved_content_id, working, chosen);
  if (!reduced) return std::move(reduced).error();
  return combine_layers(working, *reduced, chosen);
}

}  // namespace ptm
