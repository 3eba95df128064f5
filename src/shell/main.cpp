// pentimo: the desktop application.

#include "shell/application.h"
#include "shell/page_files.h"

int main(int argc, char** argv) { return ptm::run_shell(argc, argv, ptm::embedded_page_files()); }
