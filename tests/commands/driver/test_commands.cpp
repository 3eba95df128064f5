/*
 * Registers small commands that take the command frame through its different outcomes: a value, a
 * null, a known error, a thrown exception, channel messages from several threads, and a real job
 * under the repository lock. Each outer lambda reads the arguments and returns an inner lambda
 * that does the work later, so what the inner one needs is captured by value.
 */
#include "commands/driver/test_commands.h"

#include <stdexcept>
#include <string>

#include <tbb/parallel_for.h>

#include "commands/command_args.h"
#include "store/locked_repository.h"
#include "foundation/core_error.h"
#include "maintenance/storage_cleanup.h"
#include "records/repo_lock.h"

namespace ptm::test {

void add_test_commands(CommandRegistry& registry) {
  registry.add("test_echo", CommandMode::Plain, [](ArgReader& args) {
    auto text = args.required<std::string>("text");
    return [text] { return text; };
  });
  registry.add("test_nothing", CommandMode::Plain, [](ArgReader&) { return [] { return Status(); }; });
  registry.add("test_no_commit", CommandMode::Plain, [](ArgReader& args) {
    auto id = args.required<std::string>("id");
    return [id]() -> Status { return CoreError(CoreError::NoSuchCommit, id); };
  });
  registry.add("test_fault", CommandMode::Heavy, [](ArgReader&) {
    return []() -> Status { throw std::logic_error("broken \"invariant\""); };
  });
  registry.add("test_layers", CommandMode::Heavy, [](ArgReader& args) {
    const auto count = args.required<uint8_t>("count");
    const Channel on_layer = args.channel("onLayer");
    return [count, on_layer] {
      // parallel_for returns only after each index has run, so count is answered after the last
      // send. The sends have no fixed order: for count 3 the layers may go out as 2, 0, 1.
      tbb::parallel_for(0, static_cast<int>(count),
                        [&](int i) { on_layer.send("{\"layer\":" + std::to_string(i) + "}"); });
      return count;
    };
  });
  registry.add("test_cleanup", CommandMode::Heavy, [](ArgReader& args) {
    std::filesystem::path path = artwork_arg(args);
    return [path] {
      return with_locked_repository(path, lock_holder::kCleaningUpStorage,
                                    [](Repository& repo) { return cleanup_storage(repo, false); });
    };
  });
}

}  // namespace ptm::test
