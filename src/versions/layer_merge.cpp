#include "versions/layer_merge.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/content_hash.h"
#include "foundation/core_error.h"
#include "foundation/sidecar_write.h"
#include "foundation/utf8.h"
#include "kra/kra_archive.h"
#include "versions/layer_identity.h"

namespace ptm {

namespace {

constexpr std::string_view kBaseNotUtf8 = "base maindoc.xml is not UTF-8";

std::string shown_colour_space(const std::string& value) { return value.empty() ? "?" : value; }

}  // namespace

std::string merge_uuid(std::string_view old_uuid, uint64_t counter) {
  std::string seed = "ptm-merge";
  seed += '\0';
  seed += old_uuid;
  seed += '\0';
  seed += std::to_string(counter);
  const std::string hex = content_hash(std::string_view(seed)).substr(0, 32);
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12) + "}";
}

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
  const XmlSpan& span = doc.element(layers).span;
  if (span.start_tag_end <= span.begin || doc.text()[span.start_tag_end - 1] != '>')
    return stash_merge_error(std::string(kLayersTagMalformed));
  return span.start_tag_end;
}

Result<MergedMaindoc> build_merged_maindoc(ByteView base, ByteView aside, const std::optional<Bytes>& ancestor) {
  auto base_bytes = member_text(base, kMaindocName);
  if (!base_bytes) return std::move(base_bytes).error();
  auto aside_bytes = member_text(aside, kMaindocName);
  if (!aside_bytes) return std::move(aside_bytes).error();
  if (!is_valid_utf8(as_text(*base_bytes))) return stash_merge_error(std::string(kBaseNotUtf8));
  if (!is_valid_utf8(as_text(*aside_bytes))) return stash_merge_error(std::string(kAsideNotUtf8));
  auto base_doc = parse_xml(std::string(as_text(*base_bytes)), CoreError::StashMergeFailed, kBaseMaindocPrefix);
  if (!base_doc) return std::move(base_doc).error();
  auto aside_doc = parse_xml(std::string(as_text(*aside_bytes)), CoreError::StashMergeFailed, kAsideMaindocPrefix);
  if (!aside_doc) return std::move(aside_doc).error();
  const XmlDocument& b = *base_doc;
  const XmlDocument& a = *aside_doc;

  auto base_image = image_element_of(b);
  if (!base_image) return std::move(base_image).error();
  auto aside_image = image_element_of(a);
  if (!aside_image) return std::move(aside_image).error();
  const std::string base_space = attr_or_empty(b, *base_image, "colorspacename");
  const std::string aside_space = attr_or_empty(a, *aside_image, "colorspacename");
  if (base_space != aside_space) {
    return stash_merge_error("different color space (" + shown_colour_space(base_space) + " vs " +
                             shown_colour_space(aside_space) +
                             ") \u2014 bring the set-aside work back onto a clean file");
  }
  MergedMaindoc merged;
  merged.base_image_name = attr_or_empty(b, *base_image, "name");
  merged.aside_image_name = attr_or_empty(a, *aside_image, "name");
  auto base_layers = layers_element_of(b, *base_image);
  if (!base_layers) return std::move(base_layers).error();
  auto aside_layers = layers_element_of(a, *aside_image);
  if (!aside_layers) return std::move(aside_layers).error();

  NameSet taken_names = attr_value_set(b, *base_layers, "name");
  NameSet taken_files = attr_value_set(b, *base_layers, "filename");
  auto stems = layer_member_names(base, merged.base_image_name);
  if (!stems) return std::move(stems).error();
  taken_files.merge(*stems);
  const NameSet base_uuids = attr_value_set(b, *base_layers, "uuid");
  NameSet new_files;
  uint64_t layer_counter = next_layer_number(taken_files).value_or(0) + 1;
  uint64_t uuid_counter = 0;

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
  for (size_t layer : layer_children(b, *base_layers)) {
    if (const auto uuid = b.element(layer).attribute_value("uuid")) base_by_uuid[std::string(*uuid)].push_back(layer);
  }

  std::vector<std::string> copies;
  bool any_present = false;
  for (size_t layer : layer_children(a, *aside_layers)) {
    const XmlElement& element = a.element(layer);
    if (const auto uuid = element.attribute_value("uuid")) {
      // Properties are compared first; pixel data is read only where they match, and once.
      const std::string summary = layer_attr_summary(element);
      std::optional<std::vector<Bytes>> aside_contents;
      const auto same_contents = [&](const std::vector<Bytes>& other) -> Result<bool> {
        if (!aside_contents) {
          auto contents = layer_data_digest(aside, merged.aside_image_name, attr_value_set(a, layer, "filename"));
          if (!contents) return std::move(contents).error();
          aside_contents = std::move(*contents);
        }
        return *aside_contents == other;
      };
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
      std::string new_name = next_free_layer_name(
          layer_counter, [&](const std::string& n) { return taken_files.contains(n) || new_files.contains(n); });
      new_files.insert(new_name);
      if (rename_attribute_values(a, layer, "filename", old_name, new_name, edits) == 0)
        return stash_merge_error("layer file " + old_name + " could not be renamed");
      merged.renames.push_back(FileRename{old_name, std::move(new_name)});
    }
    for (const std::string& old_uuid : attr_values(a, layer, "uuid")) {
      std::string new_uuid;
      do new_uuid = merge_uuid(old_uuid, uuid_counter++);
      while (base_uuids.contains(new_uuid));
      if (rename_attribute_values(a, layer, "uuid", old_uuid, new_uuid, edits) == 0)
        return stash_merge_error("layer uuid " + old_uuid + " could not be renamed");
    }
    if (const auto name = element.attribute_value("name")) {
      if (taken_names.contains(std::string(*name))) {
        std::string new_name = unique_layer_name(*name, taken_names);
        if (auto edit = set_name_attribute(a, layer, new_name)) edits.push_back(std::move(*edit));
        taken_names.insert(std::move(new_name));
      } else {
        taken_names.emplace(*name);
      }
    }
    copies.push_back(edited_markup(a, layer, std::move(edits)));
  }
  if (copies.empty() && any_present) {
    merged.already_back = true;
    return merged;
  }
  if (copies.empty()) return stash_merge_error(std::string(kNoChangedLayers));

  auto insert_at = find_layers_element(b, *base_layers);
  if (!insert_at) return std::move(insert_at).error();
  const XmlElement& layers_element = b.element(*base_layers);
  const std::string& text = b.text();
  size_t copies_size = 0;
  for (const std::string& c : copies) copies_size += c.size() + 1;
  merged.text.reserve(text.size() + copies_size + layers_element.name.size() + 4);
  // A layers element written as one empty-element tag gets an end tag, so the copies land inside it.
  const bool expand = layers_element.span.is_empty_element();
  merged.text.append(text, 0, expand ? *insert_at - 2 : *insert_at);
  if (expand) merged.text += '>';
  for (const std::string& c : copies) {
    merged.text += '\n';
    merged.text += c;
  }
  if (expand) merged.text += "</" + layers_element.name + ">";
  merged.text.append(text, *insert_at, std::string::npos);
  return merged;
}

Status write_merged_kra(ByteView base, ByteView aside, const MergedMaindoc& merged, ZipSink& out) {
  auto base_zip = open_kra_archive(base);
  if (!base_zip) return std::move(base_zip).error();
  auto aside_zip = open_kra_archive(aside);
  if (!aside_zip) return std::move(aside_zip).error();

  ZipWriter zip(out);
  if (auto st = copy_members_with_maindoc(*base_zip, merged.text, kZipDefaultLevel,
                                          [](std::string_view) { return true; }, zip);
      !st)
    return st;
  if (auto st = copy_renamed_layer_files(*aside_zip, layer_folder_prefix(merged.aside_image_name),
                                         layer_folder_prefix(merged.base_image_name), merged.renames, zip);
      !st)
    return st;
  return zip.finish();
}

Status merge_set_aside_layers(const std::filesystem::path& target, ByteView aside, const std::optional<Bytes>& ancestor,
                              const RenameFn& rename) {
  // The merge is worked out before the temporary file exists, so work that is back already writes
  // nothing at all.
  auto base = read_file(target);
  if (!base) return std::move(base).error();
  auto merged = build_merged_maindoc(*base, aside, ancestor);
  if (!merged) return std::move(merged).error();
  if (merged->already_back) return {};
  auto written = write_via_sidecar(
      target,
      [&](int fd) -> Status {
        FileZipSink sink(fd);
        return write_merged_kra(*base, aside, *merged, sink);
      },
      rename);
  if (!written) return std::move(written).error();
  return {};
}

}  // namespace ptm
