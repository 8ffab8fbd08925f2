// db-lib allocates the size a server declares for a value before it reads
// the value. Past AddressSanitizer's ceiling such a request ends the
// process, where the release build's malloc answers null and db-lib fails
// the read: the tests of such replies need the release build's behaviour.
// An ASAN_OPTIONS of the environment still overrides it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
