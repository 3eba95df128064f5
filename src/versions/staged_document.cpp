/*
 * Builds the archive that a chosen-layer save stores. stage_chosen_layers has the saved version
 * reduced, then combine_layers repeats the layer selection, gathers the markup of each entry and
 * puts it in place of the working layer list. The file renames noted on the way go to
 * write_staged_kra, which uses them for the archive members, so the names in the markup and in the
 * list must agree. Both steps need the same chosen ids, because the reduced archive holds just the
 * layer files that the first selection asked for.
 */
#include "versions/staged_document.h"

#include "documents/kra_rebuild.h"
#include "foundation/core_error.h"
#include "kra/kra_archive.h"
#include "kra/zip_writer.h"
#include "versions/layer_stage.h"
#include "versions/maindoc_pair.h"

namespace ptm {

namespace {

constexpr CoreError::Kind kRefused = CoreError::LayerCommitFailed;
constexpr std::string_view kLayersEndTag = "</layers>";

CoreError refused(std::string text) { return CoreError(kRefused, std::move(text)); }

}  // namespace

Result<Bytes> combine_layers(ByteView working, ByteView reduced_saved, const std::set<std::string>& chosen) {
  // The working side is the pair's first, so the lambda receives its colour space first but prints
  // it last: the message reads from saved to working.
  const MaindocPairWording wording{
      kRefused, kWorkingMaindocNotUtf8, kSavedMaindocNotUtf8, kWorkingMaindocPrefix, kSavedMaindocPrefix,
      [](const std::string& working_space, const std::string& saved_space) {
        return "this artwork's color space changed (" + saved_space + " \u2192 " + working_space +
               ") \u2014 save the whole artwork instead";
      }};
  auto pair = load_maindoc_pair(working, reduced_saved, wording);
  if (!pair) return std::move(pair).error();
  const XmlDocument& w = pair->first.doc;
  const XmlDocument& s = pair->second.doc;
  const std::string& working_image_name = pair->first.image_name;
  const std::string& saved_image_name = pair->second.image_name;
  const size_t working_layers = pair->first.layers;
  const std::vector<size_t> working_top = layer_children(w, working_layers);
  const LayerSelection selection = select_layers(w, working_top, s, layer_children(s, pair->second.layers), chosen);

  // Gathered in full before the renaming loop, because a saved layer early in the list must also
  // give way to a chosen layer that comes after it.
  NameSet chosen_files;
  for (const StagedLayer& entry : selection)
    if (entry.source == LayerSource::working) chosen_files.merge(attr_value_set(w, entry.element, "filename"));

  auto pool = layer_member_names(working, working_image_name);
  if (!pool) return std::move(pool).error();
  auto saved_stems = layer_member_names(reduced_saved, saved_image_name);
  if (!saved_stems) return std::move(saved_stems).error();
  // A new name has to be free in both archives. Checked against the working one alone, it could
  // take the name of a saved file that a later entry brings along.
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
      // If a chosen layer uses layer3 and a saved layer does too, the saved one is renamed. If two
      // saved entries both name layer5, the first keeps it and the second gets a new name.
      if (chosen_files.contains(value) || assigned.contains(value)) {
        name = next_free_layer_name(counter,
                                    [&](const std::string& n) { return pool->contains(n) || assigned.contains(n); });
        if (auto st = rename_layer_file(s, entry.element, value, name, kRefused, edits); !st)
          return std::move(st).error();
      }
      // Has to come before the next line, which moves the name away. A name that did not change is
      // listed as well, since the list is all that write_staged_kra learns about the saved layers'
      // files.
      assigned.insert(name);
      renames.push_back(FileRename{value, std::move(name)});
    }
    texts.push_back(edited_markup(s, entry.element, std::move(edits)));
  }

  // A layers element without a written end tag is refused, so splice_layers does not have to
  // expand an empty tag for this caller.
  const XmlSpan& span = w.element(working_layers).span;
  if (span.is_empty_element() ||
      !std::string_view(w.text()).substr(span.begin, span.end - span.begin).ends_with(kLayersEndTag))
    return refused(std::string(kNoLayersToChoose));
  const std::optional<size_t> insert_at = find_layers_start(w, working_layers);
  if (!insert_at) return refused("<layers> tag is malformed");
  // Resuming behind the last working layer drops the old list and keeps what follows it. Without
  // layers nothing is dropped.
  const size_t resume_at = working_top.empty() ? *insert_at : w.element(working_top.back()).span.end;
  const std::string staged = splice_layers(w, working_layers, resume_at, texts);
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
  // Members outside the working layer folder stay, apart from the flattened pictures. Inside it
  // the stem decides, so all members sharing a chosen file's stem stay together.
  const auto keep = [&](std::string_view name) {
    if (is_flattened_picture(name)) return false;
    if (const auto stem = member_stem(name, working_prefix)) return chosen_files.contains(std::string(*stem));
    return true;
  };
  if (auto st = copy_members_with_maindoc(*working_zip, staged_maindoc, kMemberDeflateLevel, keep, zip); !st)
    return std::move(st).error();
  // The two images may have different names and so different layer folders. The staged text keeps
  // the working IMAGE, so the saved files have to move to its folder.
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
