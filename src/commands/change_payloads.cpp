/*
 * Turns change records into JSON text, key by key, through one streaming writer. A file record
 * picks its form by kind and, in the art form, nests layer records, which in turn nest earlier
 * values, bounds and regions; the same layer writer also serves the channel messages, so a layer
 * looks alike in both. Small helpers decide whether an absent value loses its key or becomes null.
 * Nothing here checks the writer between steps: the two outermost functions ask for a failure
 * once, at the end, and then drop the unfinished text.
 */
#include "commands/change_payloads.h"

#include <optional>
#include <string_view>

#include "commands/command_frame.h"
#include "views/palette_diff.h"

namespace ptm {

namespace {

// Most layer records and small replies fit without growing.
constexpr size_t kInitialCapacity = 128;

// The check comes before the key, because a key without a value after it would leave the object
// malformed. A string that is present but empty is still written, as "".
void omitted_when_none(JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out.key(key);
  out.string(*value);
}

void null_when_none(JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) out.string(*value);
  else out.null();
}

// For plain strings, where being empty is the only sign of absence; the key goes with the value.
void omitted_when_empty(JsonWriter& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out.key(key);
  out.string(value);
}

void strings_json(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& t : texts) out.string(t);
  out.end_array();
}

// Writes members only, into an object the caller has opened and will close; file_diff_json has
// already put kind, path and status there.
void art_json(const FileDiff& diff, JsonWriter& out) {
  out.key("width");
  out.u64(diff.width);
  out.key("height");
  out.u64(diff.height);
  // 0 stands for a document that names no resolution; NaN is not 0 and is written, as null.
  if (diff.dpi != 0) {
    out.key("dpi");
    out.f64(diff.dpi);
  }
  omitted_when_empty(out, "colorModel", diff.color_model);
  omitted_when_empty(out, "colorProfile", diff.color_profile);
  out.key("layers");
  out.begin_array();
  for (const LayerChange& layer : diff.layers) layer_change_json(layer, out);
  out.end_array();
  out.key("regions");
  regions_json(out, diff.regions);
  omitted_when_none(out, "beforeImage", diff.before_image);
  omitted_when_none(out, "afterImage", diff.after_image);
  omitted_when_none(out, "diffImage", diff.diff_image);
  omitted_when_none(out, "diffOutline", diff.diff_outline);
}

}  // namespace

void bounds_json(JsonWriter& out, const Bounds& bounds) {
  out.begin_object();
  out.key("x");
  out.i64(bounds.x);
  out.key("y");
  out.i64(bounds.y);
  out.key("w");
  out.i64(bounds.w);
  out.key("h");
  out.i64(bounds.h);
  out.end_object();
}

// Coordinates go out as floats here but as integers in bounds_json, so an x of 3 reads 3.0 in a
// region and 3 in a layer's bounds.
void regions_json(JsonWriter& out, const std::vector<Region>& regions) {
  out.begin_array();
  for (const Region& r : regions) {
    out.begin_object();
    out.key("x");
    out.f64(r.x);
    out.key("y");
    out.f64(r.y);
    out.key("w");
    out.f64(r.w);
    out.key("h");
    out.f64(r.h);
    omitted_when_none(out, "label", r.label);
    out.end_object();
  }
  out.end_array();
}

void layer_prev_json(JsonWriter& out, const LayerPrev& prev) {
  out.begin_object();
  out.key("name");
  out.string(prev.name);
  out.key("opacity");
  out.i64(prev.opacity);
  out.key("blendMode");
  out.string(prev.blend_mode);
  out.key("blendOp");
  out.string(prev.blend_op);
  out.key("visible");
  out.boolean(prev.visible);
  omitted_when_none(out, "parentId", prev.parent_id);
  omitted_when_none(out, "parentName", prev.parent_name);
  out.end_object();
}

void layer_change_json(const LayerChange& record, JsonWriter& out) {
  out.begin_object();
  out.key("id");
  out.string(record.id);
  out.key("topLevelId");
  out.string(record.top_level_id);
  omitted_when_none(out, "parentId", record.parent_id);
  out.key("name");
  out.string(record.name);
  out.key("opacity");
  out.i64(record.opacity);
  out.key("blendMode");
  out.string(record.blend_mode);
  out.key("blendOp");
  out.string(record.blend_op);
  out.key("change");
  out.string(record.change);
  if (!record.changes.empty()) {
    out.key("changes");
    strings_json(out, record.changes);
  }
  // The earlier values use the same key names as the record itself, so they need an object of
  // their own; written flat, name, opacity and the rest would appear twice.
  if (record.prev) {
    out.key("prev");
    layer_prev_json(out, *record.prev);
  }
  out.key("visible");
  out.boolean(record.visible);
  out.key("layerType");
  out.string(record.layer_type);
  if (record.bounds) {
    out.key("bounds");
    bounds_json(out, *record.bounds);
  }
  null_when_none(out, "before", record.before);
  null_when_none(out, "after", record.after);
  omitted_when_none(out, "beforeThumb", record.before_thumb);
  omitted_when_none(out, "afterThumb", record.after_thumb);
  omitted_when_none(out, "diffImage", record.diff_image);
  omitted_when_none(out, "diffOutline", record.diff_outline);
  if (!record.regions.empty()) {
    out.key("regions");
    regions_json(out, record.regions);
  }
  out.end_object();
}

void file_diff_json(const FileDiff& diff, JsonWriter& out) {
  out.begin_object();
  out.key("kind");
  out.string(diff.kind);
  out.key("path");
  out.string(diff.path);
  out.key("status");
  out.string(diff.status);
  if (diff.kind == kFileDiffText) {
    out.key("lines");
    strings_json(out, diff.lines);
  } else if (diff.kind == kFileDiffPalette) {
    out.key("columns");
    out.u64(diff.columns);
    out.key("swatches");
    out.begin_array();
    for (const SwatchChange& s : diff.swatches) write_swatch_change(out, s);
    out.end_array();
  } else {
    // Every kind other than text and palette lands here, so a new kind takes the art form until it
    // gets a branch of its own.
    art_json(diff, out);
  }
  out.end_object();
}

Result<std::string> file_diffs_json(const std::vector<FileDiff>& diffs) {
  std::string text;
  text.reserve(kInitialCapacity);
  JsonWriter out(text);
  // The list codec reaches file_diff_json for each element through the JsonCodec specialisation in
  // the header.
  JsonCodec<std::vector<FileDiff>>::write(out, diffs);
  if (out.failed()) return command_failure(out.failure());
  return text;
}

void send_layer_change(const Channel& channel, const LayerChange& record) {
  // Runs on the comparison's workers: a record that cannot be written or handed over is lost
  // alone, and the other layers still reach the page.
  try {
    std::string text;
    text.reserve(kInitialCapacity);
    JsonWriter out(text);
    layer_change_json(record, out);
    // Text written up to a failure is not a complete record, so it is dropped with the local
    // string.
    if (out.failed()) return;
    channel.send(std::move(text));
  } catch (...) {
  }
}

}  // namespace ptm
