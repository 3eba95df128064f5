// Pool worker threads keep a reference to the last scheduler observer they notified and drop it only
// when they next leave the pool's arena. A test process that ends right after parallel work can exit
// before they do, which leak checking reports as a leak of the observer's record inside the
// scheduler library. Nothing of ours is lost; other leaks are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:tbb::detail::r1::observe\n"; }
