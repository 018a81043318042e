// LeakSanitizer suppressions of the gtk backend's test binary. GTK, GLib's
// type system, fontconfig, the accessibility bridge and WebKitGTK keep
// process-lifetime allocations that they never free (type classes, caches,
// the display connection); the reports name only those libraries. Our own
// code is not suppressed.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so.0\n"
         "leak:libgdk-3.so.0\n"
         "leak:libglib-2.0.so.0\n"
         "leak:libgobject-2.0.so.0\n"
         "leak:libgio-2.0.so.0\n"
         "leak:libfontconfig.so.1\n"
         "leak:libpango-1.0.so.0\n"
         "leak:libpangoft2-1.0.so.0\n"
         "leak:libpangocairo-1.0.so.0\n"
         "leak:libharfbuzz.so.0\n"
         "leak:libcairo.so.2\n"
         "leak:libatk-1.0.so.0\n"
         "leak:libatk-bridge-2.0.so.0\n"
         "leak:libatspi.so.0\n"
         "leak:libdbus-1.so.3\n"
         "leak:libwebkit2gtk-4.1.so.0\n"
         "leak:libjavascriptcoregtk-4.1.so.0\n"
         "leak:libayatana-appindicator3.so.1\n"
         "leak:libdbusmenu-glib.so.4\n"
         "leak:libdbusmenu-gtk3.so.4\n";
}
