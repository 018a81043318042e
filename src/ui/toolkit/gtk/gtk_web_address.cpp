// Built into the backend and into the web engine module: both decide where
// views may go.

#include "ui/toolkit/gtk/gtk_web_engine.h"

namespace oru::ui::gtk {

// The views run inside a root process and show pages from the network:
// neither our navigations nor a page's may reach local files or other
// schemes. Pages (and our own test pages) use http, https, about and data.
bool WebNavigationAllowed(const std::string& uri) {
  const std::string scheme = uri.substr(0, uri.find(':'));
  if (scheme.size() == uri.size()) return false;
  for (const char* allowed : {"http", "https", "about", "data"}) {
    if (g_ascii_strcasecmp(scheme.c_str(), allowed) == 0) return true;
  }
  return false;
}

}  // namespace oru::ui::gtk
