#include "cli/cli_process.h"

// The program runs as it was started. Starting itself once more so that the C library's allocator
// takes huge pages (a setting it reads only at start) cost more than it saved once the large buffers
// were advised on their own and fewer of them were made: a one-stroke save of the Krita-made
// 2400 x 2400 painting took 0.201 s instead of 0.217 s, its first save 0.580 s instead of 0.628 s,
// a save of a generated 3000 x 3000 artwork 0.405 s instead of 0.443 s (medians of five to nine
// alternating runs, 8 processors, load average 5 to 9).
int main(int argc, char** argv) {
  return ptm::cli_main(argc, argv);
}
