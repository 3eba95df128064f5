#include "cli/cli_process.h"
#include "foundation/huge_pages.h"

int main(int argc, char** argv) {
  ptm::restart_with_huge_page_allocator(argv);
  return ptm::cli_main(argc, argv);
}
