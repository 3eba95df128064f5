#pragma once

// The window, the web view and everything of the toolkit live on the main thread; work finished
// elsewhere comes back to it through here.

#include <functional>

namespace ptm {

// Runs `task` on the main thread at its next turn, never inside this call; callable from any
// thread. Tasks posted after the event loop has ended are dropped with the loop.
void post_to_main(std::function<void()> task);

}  // namespace ptm
