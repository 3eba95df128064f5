#pragma once

// Chosen-layer saves, second step: the document stored instead of the working file. It is the
// working document with its top-level layer list rewritten from the selection: chosen layers as
// the working file has them, the others as last saved, their files copied from the reduced saved
// document and renamed where they would clash. No composite image and no preview: they would show
// layers the stored document does not hold.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "store/repository.h"
#include "versions/document_helpers.h"

namespace ptm {

inline constexpr std::string_view kNoLayersToChoose = "this artwork has no layers to choose from";

// The staged document's bytes from the working bytes and the reduced saved document, for the same
// chosen ids stage_layers had. Errors: the LayerCommitFailed reasons (maindoc.xml unreadable on
// either side, colour space changed, no layers to choose from, malformed layers tag); CorruptKra.
Result<Bytes> combine_layers(ByteView working, ByteView reduced_saved, const std::set<std::string>& chosen);

// The staged archive: the working members in order with maindoc.xml replaced by the staged text
// (deflated at level 1), without the preview, the composite image and the files of working layers
// outside `chosen_files`; then the saved layers' files under their new names in the working layer
// folder. CorruptKra for an archive that does not open and the writer's refusals.
Result<Bytes> write_staged_kra(ByteView working, ByteView reduced_saved, std::string_view staged_maindoc,
                               std::string_view working_image_name, std::string_view saved_image_name,
                               const NameSet& chosen_files, const std::vector<FileRename>& renames);

// The whole staging of a chosen-layer save, as saving a version calls it: stage_layers, then
// combine_layers. Call inside the CPU pool.
Result<Bytes> stage_chosen_layers(Repository& repo, std::string_view path, std::string_view saved_content_id,
                                  ByteView working, const std::set<std::string>& chosen);

}  // namespace ptm
