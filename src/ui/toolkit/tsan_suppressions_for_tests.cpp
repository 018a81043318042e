// ThreadSanitizer suppressions of the toolkit's test binary. Pango matches
// fonts on a thread of its own ("[pango] FcFontSetMatch") and hands the result
// over through GLib's futex-based locks, which TSan (GLib, fontconfig and
// Pango are not instrumented) cannot see: the reports name only those
// libraries' memory. Our own code is not suppressed.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n"
         "race:libfontconfig.so.1\n"
         "race:libpango-1.0.so.0\n"
         "race:libpangoft2-1.0.so.0\n"
         "race:libharfbuzz.so.0\n"
         "race:libfreetype.so.6\n";
}
