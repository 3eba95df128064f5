/*
 * Builds a new document from a working one and a set-aside one, first as a plan and then as bytes.
 * build_merged_maindoc decides which set-aside layers are changed and not yet present, renames
 * what would clash and returns the new maindoc text with the list of file renames.
 * write_merged_kra carries out that plan on the two archives, so it must get the same inputs the
 * plan was made from. merge_set_aside_layers joins the two around a temporary file and stops
 * between them when there is nothing to add.
 */
#include "versions/layer_merge.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/content_hash.h"
#include "foundation/core_error.h"
#include "foundation/sidecar_write.h"
#include "kra/kra_archive.h"
#include "versions/layer_identity.h"
#include "versions/maindoc_pair.h"

namespace ptm {

namespace {

constexpr std::string_view kBaseNotUtf8 = "base maindoc.xml is not UTF-8";

}  // namespace

// The same uuid and counter always give the same result, so a repeated merge of the same inputs
// yields the same ids. A caller that needs another id for the same uuid must pass another counter.
std::string merge_uuid(std::string_view old_uuid, uint64_t counter) {
  std::string seed = "ptm-merge";
  seed += '\0';
  seed += old_uuid;
  seed += '\0';
  seed += std::to_string(counter);
  const std::string hex = content_hash(std::string_view(seed)).substr(0, 32);
  // The groups start at digits 0, 8, 12, 16 and 20, and 8 + 4 + 4 + 4 + 12 uses up all 32.
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12) + "}";
}

// With "Ink" and "Ink [2]" taken, "Ink" becomes "Ink [3]". The result is not added to the taken
// names; the caller must do that before asking for the next one.
std::string unique_layer_name(std::string_view name, const NameSet& taken) {
  for (uint64_t n = 2;; ++n) {
    std::string candidate = std::string(name) + " [" + std::to_string(n) + "]";
    if (!taken.contains(candidate)) return candidate;
  }
}

std::string xml_escape_attr(std::string_view text) { return escape_attr_value(text, '"'); }

std::optional<TextEdit> set_name_attribute(const XmlDocument& doc, size_t element, std::string_view new_value) {
  return set_attribute_value(doc, element, "name", new_value);
}

Result<size_t> find_layers_element(const XmlDocument& doc, size_t layers) {
  const std::optional<size_t> start = find_layers_start(doc, layers);
  if (!start) return stash_merge_error(std::string(kLayersTagMalformed));
  return *start;
}

// Handles each set-aside layer in three steps: skip it if it equals the ancestor's, skip it if the
// working document already holds it, otherwise copy it under new names. The sets of taken names
// grow along the way, so copies can't clash with each other either.
Result<MergedMaindoc> build_merged_maindoc(ByteView base, ByteView aside, const std::optional<Bytes>& ancestor) {
  const MaindocPairWording wording{
      CoreError::StashMergeFailed, kBaseNotUtf8, kAsideNotUtf8, kBaseMaindocPrefix, kAsideMaindocPrefix,
      [](const std::string& base_space, const std::string& aside_space) {
        return "different color space (" + base_space + " vs " + aside_space +
               ") \u2014 bring the set-aside work back onto a clean file";
      }};
  auto pair = load_maindoc_pair(base, aside, wording);
  if (!pair) return std::move(pair).error();
  // These refer into the loaded pair, which must live until the text has been spliced.
  const XmlDocument& b = pair->first.doc;
  const XmlDocument& a = pair->second.doc;
  const size_t base_layers = pair->first.layers;
  const size_t aside_layers = pair->second.layers;
  MergedMaindoc merged;
  merged.base_image_name = pair->first.image_name;
  merged.aside_image_name = pair->second.image_name;

  NameSet taken_names = attr_value_set(b, base_layers, "name");
  NameSet taken_files = attr_value_set(b, base_layers, "filename");
  auto stems = layer_member_names(base, merged.base_image_name);
  if (!stems) return std::move(stems).error();
  // Adds names found in the archive itself, so a member that maindoc.xml doesn't mention still
  // blocks its name.
  taken_files.merge(*stems);
  const NameSet base_uuids = attr_value_set(b, base_layers, "uuid");
  NameSet new_files;
  // Starts at 1 when no number is found among the taken names.
  uint64_t layer_counter = next_layer_number(taken_files).value_or(0) + 1;
  // Runs on across all layers, so an old uuid that occurs in two of them gets two different new
  // ones.
  uint64_t uuid_counter = 0;

  // Stays empty without an ancestor; then no layer counts as unchanged, and only presence in the
  // working document can hold one back.
  AncestorLayerIndex index;
  if (ancestor) {
    auto built = ancestor_layer_index(*ancestor);
    if (!built) return std::move(built).error();
    index = std::move(*built);
  }

  // A set-aside layer the working document already holds as it is (same uuid, properties and
  // pixels) is skipped too: a second copy on top would double its effect wherever it is not fully
  // opaque in normal mode.
  std::unordered_map<std::string, std::vector<size_t>> base_by_uuid;
  // Keeps a list for each uuid because the working document may hold several layers with the same
  // one, and a match with any of them is enough.
  for (size_t layer : layer_children(b, base_layers)) {
    if (const auto uuid = b.element(layer).attribute_value("uuid")) base_by_uuid[std::string(*uuid)].push_back(layer);
  }

  std::vector<std::string> copies;
  bool any_present = false;
  for (size_t layer : layer_children(a, aside_layers)) {
    const XmlElement& element = a.element(layer);
    // A layer without a uuid can't be matched with anything, so it skips both comparisons and is
    // copied.
    if (const auto uuid = element.attribute_value("uuid")) {
      // Properties are compared first; pixel data is read only where they match, and once.
      const std::string summary = layer_attr_summary(element);
      // Declared inside the loop, so the stored digest belongs to this layer alone and serves both
      // the ancestor and the working document comparison.
      std::optional<std::vector<Bytes>> aside_contents;
      const auto same_contents = [&](const std::vector<Bytes>& other) -> Result<bool> {
        if (!aside_contents) {
          auto contents = layer_data_digest(aside, merged.aside_image_name, attr_value_set(a, layer, "filename"));
          if (!contents) return std::move(contents).error();
          aside_contents = std::move(*contents);
        }
        return *aside_contents == other;
      };
      // Unchanged since the ancestor, so there is nothing to bring back. any_present stays false
      // here, which is what later tells "nothing changed" from "already back".
      if (const auto known = index.find(std::string(*uuid)); known != index.end() && summary == known->second.summary) {
        auto same = same_contents(known->second.contents);
        if (!same) return std::move(same).error();
        if (*same) continue;
      }
      bool present = false;
      if (const auto in_base = base_by_uuid.find(std::string(*uuid)); in_base != base_by_uuid.end()) {
        for (size_t base_layer : in_base->second) {
          if (layer_attr_summary(b.element(base_layer)) != summary) continue;
          auto base_contents =
              layer_data_digest(base, merged.base_image_name, attr_value_set(b, base_layer, "filename"));
          if (!base_contents) return std::move(base_contents).error();
          auto same = same_contents(*base_contents);
          if (!same) return std::move(same).error();
          // The assignment is intended: it records the result and leaves the loop at the first
          // match.
          if ((present = *same)) break;
        }
      }
      if (present) {
        any_present = true;
        continue;
      }
    }

    std::vector<TextEdit> edits;
    for (const std::string& old_name : attr_values(a, layer, "filename")) {
      // Checks new_files as well, because names handed out earlier in this merge are not in
      // taken_files.
      std::string new_name = next_free_layer_name(
          layer_counter, [&](const std::string& n) { return taken_files.contains(n) || new_files.contains(n); });
      new_files.insert(new_name);
      if (auto st = rename_layer_file(a, layer, old_name, new_name, CoreError::StashMergeFailed, edits); !st)
        return std::move(st).error();
      // Recorded for write_merged_kra, which copies the members to match; a rename missing here
      // would leave the copied layer pointing at a file that isn't there.
      merged.renames.push_back(FileRename{old_name, std::move(new_name)});
    }
    for (const std::string& old_uuid : attr_values(a, layer, "uuid")) {
      std::string new_uuid;
      // The counter advances on every try, so a clash with a working document uuid leads to a
      // different candidate.
      do new_uuid = merge_uuid(old_uuid, uuid_counter++);
      while (base_uuids.contains(new_uuid));
      // Zero replacements would leave the copy with its old uuid, so the merge fails instead.
      if (rename_attribute_values(a, layer, "uuid", old_uuid, new_uuid, edits) == 0)
        return stash_merge_error("layer uuid " + old_uuid + " could not be renamed");
    }
    // With "Ink" in the working document and two changed set-aside layers called "Ink", the copies
    // become "Ink [2]" and "Ink [3]", since each new name is added to the taken ones. A free name
    // is kept, but is taken for the layers after it.
    if (const auto name = element.attribute_value("name")) {
      if (taken_names.contains(std::string(*name))) {
        std::string new_name = unique_layer_name(*name, taken_names);
        if (auto edit = set_name_attribute(a, layer, new_name)) edits.push_back(std::move(*edit));
        taken_names.insert(std::move(new_name));
      } else {
        taken_names.emplace(*name);
      }
    }
    // The edits for files, uuids and name are gathered first and applied together, so the
    // set-aside document itself stays unchanged.
    copies.push_back(edited_markup(a, layer, std::move(edits)));
  }
  // If one layer is unchanged and the other is already present, the work is back; if all are
  // unchanged, the error below is returned. The text stays empty here, so callers must look at
  // already_back before using it.
  if (copies.empty() && any_present) {
    merged.already_back = true;
    return merged;
  }
  if (copies.empty()) return stash_merge_error(std::string(kNoChangedLayers));

  auto insert_at = find_layers_element(b, base_layers);
  if (!insert_at) return std::move(insert_at).error();
  merged.text = splice_layers(b, base_layers, *insert_at, copies);
  return merged;
}

// Needs a plan whose text is filled in, not one marked already_back. Both archives are opened
// before the first write, so one that doesn't open leaves the sink untouched.
Status write_merged_kra(ByteView base, ByteView aside, const MergedMaindoc& merged, ZipSink& out) {
  auto base_zip = open_kra_archive(base);
  if (!base_zip) return std::move(base_zip).error();
  auto aside_zip = open_kra_archive(aside);
  if (!aside_zip) return std::move(aside_zip).error();

  ZipWriter zip(out);
  // Krita flattens the layers anew when it opens the document, and the change views flatten a
  // version without a composite from its layers.
  if (auto st = copy_members_with_maindoc(*base_zip, merged.text, kZipDefaultLevel,
                                          [](std::string_view name) { return !is_flattened_picture(name); }, zip);
      !st)
    return st;
  // Moves the files from the set-aside image's folder into the working image's folder, as the two
  // image names may differ.
  if (auto st = copy_renamed_layer_files(*aside_zip, layer_folder_prefix(merged.aside_image_name),
                                         layer_folder_prefix(merged.base_image_name), merged.renames, zip);
      !st)
    return st;
  // Must come last: a ZIP archive ends with the directory of its members, and readers need it to
  // find them.
  return zip.finish();
}

Status merge_set_aside_layers(const std::filesystem::path& target, ByteView aside, const std::optional<Bytes>& ancestor,
                              const Env& env) {
  // The merge is worked out before the temporary file exists, so work that is back already writes
  // nothing at all.
  auto base = read_file(target);
  if (!base) return std::move(base).error();
  auto merged = build_merged_maindoc(*base, aside, ancestor);
  if (!merged) return std::move(merged).error();
  // Success without a write; going on would replace maindoc.xml with empty text.
  if (merged->already_back) return {};
  auto written = write_via_sidecar(
      target,
      [&](int fd) -> Status {
        // Writes to the descriptor of the temporary file, so a failure here is returned before the
        // target is replaced.
        FileZipSink sink(fd);
        return write_merged_kra(*base, aside, *merged, sink);
      },
      env);
  if (!written) return std::move(written).error();
  return {};
}

}  // namespace ptm
