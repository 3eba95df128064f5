#pragma once

#include "commands/command_frame.h"

namespace ptm {

// What changed in a tracked artwork: the working file against its last saved version, and a saved
// version against the one before it, as whole change records or streamed layer by layer over the
// call's onLayer channel; and a plain-text layer summary between any two versions. None of them
// takes the repository lock or changes the history.
void add_change_view_commands(CommandRegistry& registry);

}  // namespace ptm
