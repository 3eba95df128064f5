#pragma once

#include "commands/command_frame.h"

namespace ptm::test {

// Commands that exercise the frame itself: names begin "test_", which no real command does.
//   test_echo      plain  text: text                         -> the text
//   test_nothing   plain  (none)                             -> null
//   test_no_commit plain  id: text                           -> the "no such commit: {id}" error
//   test_fault     heavy  (none)                             -> an internal fault
//   test_layers    heavy  count: u8, onLayer: channel        -> count; sends {"layer":i} for each
//                                                              i below count from the pool
//   test_cleanup   heavy  path: text                         -> a real storage cleanup's report,
//                                                              under the repository lock
void add_test_commands(CommandRegistry& registry);

}  // namespace ptm::test
