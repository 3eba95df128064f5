#include "shell/main_thread.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace ptm {

void post_to_main(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  // Explicitly an idle source of the default context: invoking the context directly could run the
  // task on the calling thread while the main loop does not own the context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ptm
