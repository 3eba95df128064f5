#include "cli/cli_process.h"

int main(int argc, char** argv) { return ptm::cli_main(argc, argv); }
