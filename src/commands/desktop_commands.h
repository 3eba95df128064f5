#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Every named command the page may call, added to the registry.
void add_desktop_commands(CommandRegistry& registry);

}  // namespace ptm
