// Under ThreadSanitizer: the HTTP library is a shared library built without
// the sanitizer, so the sanitizer sees its memory calls but none of its
// atomics, and reports races inside it that it cannot judge. Calls from it
// are not checked; everything of fninvoke's own, the route handlers the
// library calls included, still is.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
