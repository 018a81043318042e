// Sanitizer suppressions of the toolkit's test binary, for the libraries
// under Pango only; our own code is never suppressed.
//  - ThreadSanitizer: Pango matches fonts on a thread of its own ("[pango]
//    FcFontSetMatch") and hands the result over through GLib's futex-based
//    locks, which TSan cannot see (GLib, fontconfig and Pango are not
//    instrumented); the reports name only those libraries' memory.
//  - LeakSanitizer: fontconfig keeps font sets and patterns of those matches
//    in caches it never frees before exit.

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n"
         "race:libfontconfig.so.1\n"
         "race:libpango-1.0.so.0\n"
         "race:libpangoft2-1.0.so.0\n"
         "race:libharfbuzz.so.0\n"
         "race:libfreetype.so.6\n";
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so.1\n"; }
