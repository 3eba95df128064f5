#pragma once

// The JSON forms of the change records the page receives: the replies of the two diff commands (a
// list of FileDiff) and each message of the layer channel (one LayerChange). The page reads them by
// key, so which keys are left out and which are written as null is part of the form:
//
//   LayerChange  prev, parentId, changes (when empty), bounds, the thumbnails, diffImage,
//                diffOutline and regions (when empty) are left out when there is none;
//                before and after are always written, null when there is none.
//   FileDiff     the art form leaves out dpi (0), colorModel and colorProfile (empty) and the four
//                pictures when there is none; regions is always written.
//
// Floats are written in their shortest form, a whole value as 300.0, a value that is not finite as
// null.

#include <string>
#include <vector>

#include "commands/command_args.h"
#include "foundation/json.h"
#include "foundation/json_record.h"
#include "kra/layer_summary.h"
#include "views/document_diff.h"
#include "views/layer_change.h"

namespace ptm {

void bounds_json(JsonWriter& out, const Bounds& bounds);
void regions_json(JsonWriter& out, const std::vector<Region>& regions);
void layer_prev_json(JsonWriter& out, const LayerPrev& prev);
void layer_change_json(const LayerChange& record, JsonWriter& out);
void file_diff_json(const FileDiff& diff, JsonWriter& out);

// "[" the records separated by "," "]"; the writer's failure when there is one (never for
// records the change views build).
Result<std::string> file_diffs_json(const std::vector<FileDiff>& diffs);

// One channel message holding the record. A record that cannot be written is not sent: the
// comparison goes on, and the page misses that one layer.
void send_layer_change(const Channel& channel, const LayerChange& record);

template <>
struct JsonCodec<FileDiff> {
  static void write(JsonWriter& w, const FileDiff& v) { file_diff_json(v, w); }
};

template <>
struct JsonRecord<LayerChangeSummary> {
  static constexpr std::string_view kName = "LayerChangeSummary";
  static constexpr auto kFields =
      std::make_tuple(json_field("name", &LayerChangeSummary::name), json_field("change", &LayerChangeSummary::change),
                      json_field("details", &LayerChangeSummary::details));
};

}  // namespace ptm
