/*
 * Reads single members and layer-file names out of .kra archives, finds elements in the parsed
 * maindoc.xml, and rebuilds markup and archives with new names. Elements are passed around as
 * indices into one XmlDocument, so an index means something only together with the document it
 * came from. Renaming runs in two stages: edits are first gathered as byte ranges of the unchanged
 * source text, then edited_markup applies them in a single pass. The layer files follow the same
 * renames through copy_renamed_layer_files, which hands the stored data to the ZipWriter under the
 * new names. Failures come back as results or statuses, and a failed copy leaves the members
 * already written in the writer.
 */
#include "versions/document_helpers.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/core_error.h"
#include "foundation/utf8.h"
#include "kra/kra_archive.h"

namespace ptm {

Result<Bytes> member_text(ByteView kra, std::string_view name, CoreError::Kind missing_kind) {
  auto archive = open_kra_archive(kra);
  if (!archive) return std::move(archive).error();
  const std::optional<uint64_t> index = archive->find_member(name);
  if (!index) return CoreError(missing_kind, "missing " + std::string(name));
  auto member = archive->open_member(*index);
  if (!member) return CoreError(missing_kind, "missing " + std::string(name));
  return read_entry_capped(std::move(*member));
}

Result<XmlDocument> parse_member_xml(const Bytes& member, CoreError::Kind kind, std::string_view not_utf8,
                                     std::string_view parse_prefix) {
  const std::string_view text = as_text(member);
  // Checked before parsing so that bad encoding is reported with its own message and not as an XML
  // error.
  if (!is_valid_utf8(text)) return CoreError(kind, std::string(not_utf8));
  return parse_xml(std::string(text), kind, parse_prefix);
}

Result<size_t> image_element_of(const XmlDocument& doc, CoreError::Kind kind) {
  const std::optional<size_t> image = doc.find_first("IMAGE");
  if (!image) return CoreError(kind, std::string(kNoImageElement));
  return *image;
}

Result<size_t> layers_element_of(const XmlDocument& doc, size_t image, CoreError::Kind kind) {
  const std::optional<size_t> layers = doc.find_child(image, "layers");
  if (!layers) return CoreError(kind, std::string(kNoLayersElement));
  return *layers;
}

// The result holds element indices, not elements. The search goes one level deep, so a layer
// nested in a group has to be reached through that group's own layers element.
std::vector<size_t> layer_children(const XmlDocument& doc, size_t layers) {
  std::vector<size_t> out;
  for (size_t child : doc.element(layers).children)
    if (doc.element(child).local_name() == "layer") out.push_back(child);
  return out;
}

std::string attr_or_empty(const XmlDocument& doc, size_t element, std::string_view name) {
  return std::string(doc.element(element).attribute_value(name).value_or(std::string_view()));
}

std::vector<std::string> attr_values(const XmlDocument& doc, size_t element, std::string_view name) {
  std::vector<std::string> out;
  NameSet seen;
  // An element and everything inside it occupy consecutive indices, and subtree_end is one past
  // the last of them. For element 4 with subtree_end 9 the loop visits 4 to 8, with no recursion.
  for (size_t i = element; i < doc.element(element).subtree_end; ++i) {
    const std::optional<std::string_view> value = doc.element(i).attribute_value(name);
    // emplace reports true only for a value not seen before, so the values a, b, a give a, b. A
    // present but empty value counts as a value.
    if (value && seen.emplace(*value).second) out.emplace_back(*value);
  }
  return out;
}

NameSet attr_value_set(const XmlDocument& doc, size_t element, std::string_view name) {
  NameSet out;
  for (size_t i = element; i < doc.element(element).subtree_end; ++i)
    if (const auto value = doc.element(i).attribute_value(name)) out.emplace(*value);
  return out;
}

NameSet uuid_set(const XmlDocument& doc, std::span<const size_t> elements) {
  NameSet out;
  for (size_t e : elements)
    if (const auto uuid = doc.element(e).attribute_value("uuid")) out.emplace(*uuid);
  return out;
}

std::string layer_folder_prefix(std::string_view image_name) { return std::string(image_name) + "/layers/"; }

// With the prefix "img/layers/", both "img/layers/layer2.defaultpixel" and "img/layers/layer2/x"
// give "layer2". A name with neither separator is returned whole, and a name equal to the prefix
// gives an empty stem, which is different from none. The view points into `member`, so it must not
// outlive that text.
std::optional<std::string_view> member_stem(std::string_view member, std::string_view prefix) {
  if (!member.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = member.substr(prefix.size());
  return rest.substr(0, rest.find_first_of("./"));
}

Result<NameSet> layer_member_names(ByteView kra, std::string_view image_name) {
  auto archive = open_kra_archive(kra);
  if (!archive) return std::move(archive).error();
  const std::string prefix = layer_folder_prefix(image_name);
  NameSet out;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (!info) return std::move(info).error();
    const auto stem = member_stem(info->name, prefix);
    // An entry for the layer folder itself has an empty stem and is left out. Directory entries
    // below it do count, so "img/layers/layer3/" reserves "layer3" even without files. The stem is
    // copied because it points into this round's info.
    if (stem && !stem->empty()) out.emplace(*stem);
  }
  return out;
}

// The result is a number already in use, so it is not itself free. Names that do not match are
// passed over without error.
std::optional<uint64_t> next_layer_number(const NameSet& names) {
  std::optional<uint64_t> best;
  for (const std::string& name : names) {
    std::string_view rest(name);
    if (!rest.starts_with("layer")) continue;
    rest.remove_prefix(5);
    // One plus sign at most is accepted: "layer+7" counts as 7, while "layer++7" fails at the
    // second plus. Leading zeros are harmless, so "layer007" is 7 too.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) continue;
    uint64_t value = 0;
    bool fits = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        fits = false;
        break;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // value 1844674407370955161 a last digit of 5 gives exactly UINT64_MAX and passes; a 6
      // lowers the limit to 1844674407370955160 and the name is ignored.
      if (value > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (fits && (!best || value > *best)) best = value;
  }
  return best;
}

std::string next_free_layer_name(uint64_t& counter, const std::function<bool(const std::string&)>& taken) {
  for (;;) {
    // The counter moves on before the name is tested, so repeated calls with the same counter do
    // not offer a name twice, even if `taken` does not know of the earlier one. From 5 with
    // "layer5" taken, the result is "layer6" and the counter stands at 7.
    std::string name = "layer" + std::to_string(counter++);
    if (!taken(name)) return name;
  }
}

std::string attr_text(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

CoreError stash_merge_error(std::string text) { return CoreError(CoreError::StashMergeFailed, std::move(text)); }

std::function<bool(std::string_view)> layer_files_filter(std::string prefix, NameSet names) {
  // The filter owns its prefix and names, so it can outlive the caller's. It compares whole stems:
  // the name "layer2" keeps "layer2.defaultpixel" but not "layer21".
  return [prefix = std::move(prefix), names = std::move(names)](std::string_view member) {
    if (member == kMaindocName) return true;
    const auto stem = member_stem(member, prefix);
    return stem && names.contains(std::string(*stem));
  };
}

// Expects plain, un-escaped text. A value that is already escaped would be escaped again, "&amp;"
// becoming "&amp;amp;".
std::string escape_attr_value(std::string_view value, char quote) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        out += quote == '\'' ? "&apos;" : "'";
        break;
      default: out += c;
    }
  }
  return out;
}

namespace {

TextEdit value_edit(const XmlDocument& doc, const XmlAttribute& a, std::string_view new_value) {
  // The byte just before the value is its opening quote. The edit covers only what lies between
  // the quotes, so the source's own quotes stay and decide whether an apostrophe needs escaping.
  const char quote = doc.text()[a.value_begin - 1];
  return TextEdit{a.value_begin, a.value_end, escape_attr_value(new_value, quote)};
}

}  // namespace

size_t rename_attribute_values(const XmlDocument& doc, size_t element, std::string_view name,
                               std::string_view old_value, std::string_view new_value, std::vector<TextEdit>& edits) {
  size_t found = 0;
  for (size_t i = element; i < doc.element(element).subtree_end; ++i) {
    const XmlAttribute* a = doc.element(i).attribute(name);
    // Compares the value as the reader un-escaped it, so `old_value` must be plain text: "A&B"
    // matches a source that spells it "A&amp;B".
    if (!a || a->value != old_value) continue;
    edits.push_back(value_edit(doc, *a, new_value));
    ++found;
  }
  return found;
}

std::optional<TextEdit> set_attribute_value(const XmlDocument& doc, size_t element, std::string_view name,
                                            std::string_view new_value) {
  const XmlAttribute* a = doc.element(element).attribute(name);
  if (!a) return std::nullopt;
  return value_edit(doc, *a, new_value);
}

std::string edited_markup(const XmlDocument& doc, size_t element, std::vector<TextEdit> edits) {
  const XmlSpan& span = doc.element(element).span;
  // Edits may arrive in any order, but the pass below only moves forward. For the span [10, 30)
  // with [20, 22) and [12, 15) replaced, it copies 10 to 12, the second text, 15 to 20, the first
  // text, then 22 to 30. An overlapping edit would begin before `at`, and the unsigned length
  // would wrap.
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(span.end - span.begin);
  size_t at = span.begin;
  for (const TextEdit& e : edits) {
    out.append(doc.text(), at, e.begin - at);
    out += e.text;
    at = e.end;
  }
  out.append(doc.text(), at, span.end - at);
  return out;
}

bool is_flattened_picture(std::string_view member_name) {
  return member_name == "mergedimage.png" || member_name == "preview.png";
}

Status copy_members_with_maindoc(const KraArchive& from, std::string_view maindoc, int level,
                                 const std::function<bool(std::string_view)>& keep, ZipWriter& zip) {
  for (uint64_t i = 0; i < from.member_count(); ++i) {
    auto info = from.member_info(i);
    if (!info) return std::move(info).error();
    if (info->is_directory() || !keep(info->name)) continue;
    // Handled before the raw copy, which would carry over the old XML. The new text takes the
    // place of an existing member, so an archive without maindoc.xml, or a filter that refuses it,
    // yields none.
    if (info->name == kMaindocName) {
      if (auto st = zip.add_member(kMaindocName, as_bytes(maindoc), false, level); !st) return st;
      continue;
    }
    auto raw = from.raw_member(i);
    if (!raw) return std::move(raw).error();
    if (auto st = zip.add_encoded(raw->name, raw->data); !st) return st;
  }
  return {};
}

Status copy_renamed_layer_files(const KraArchive& from, std::string_view from_prefix, std::string_view to_prefix,
                                const std::vector<FileRename>& renames, ZipWriter& zip) {
  std::unordered_map<std::string, std::vector<std::string>> lookup;
  for (const FileRename& r : renames) {
    std::vector<std::string>& names = lookup[r.old_name];
    // A pair given twice must not write the same member name twice. The renames layer2 to layer5,
    // layer2 to layer5 and layer2 to layer8 leave layer2 with layer5 and layer8.
    if (std::find(names.begin(), names.end(), r.new_name) == names.end()) names.push_back(r.new_name);
  }
  if (lookup.empty()) return {};
  for (uint64_t i = 0; i < from.member_count(); ++i) {
    auto info = from.member_info(i);
    if (!info) return std::move(info).error();
    const auto stem = member_stem(info->name, from_prefix);
    if (!stem || info->is_directory()) continue;
    const auto found = lookup.find(std::string(*stem));
    if (found == lookup.end()) continue;
    // Everything after the stem is kept, separator included, so "img/layers/layer2.defaultpixel"
    // with the new name "layer5" ends in "layer5.defaultpixel". The data is fetched once below and
    // written for each new name.
    const std::string rest(std::string_view(info->name).substr(from_prefix.size() + stem->size()));
    auto raw = from.raw_member(i);
    if (!raw) return std::move(raw).error();
    for (const std::string& new_name : found->second) {
      if (auto st = zip.add_encoded(std::string(to_prefix) + new_name + rest, raw->data); !st) return st;
    }
  }
  return {};
}

}  // namespace ptm
