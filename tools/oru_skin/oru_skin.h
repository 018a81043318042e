#pragma once
// oru-skin: renders every window of a skin (a folder or a zip archive) to PNG
// files in a chosen language, on the headless backend, so a vendor can check
// a rebrand without running an installation.
//
//   oru-skin --skin DIR_OR_ZIP --lang CODE --out DIR [--texts LANG.xml]
//
// Texts: the installer's own (English) texts, overlaid by the preview texts
// built in for the language (de, ja, ru, ar) or by a texts file in the format
// of resource XML 131 (--texts). Keys without a text show the English one.
//
// Besides each window as the skin builds it, the main window is also shown in
// the states the installer puts it in (settings area, download page, its
// deferred-consent variant, failure page) and the mask over the download
// page, with sample figures, so every control of the skin can be seen.

#include <string>
#include <vector>

namespace oru::tools {

struct SkinPreviewOptions {
  std::string skin;        // folder or zip archive
  std::string lang = "en";
  std::string texts_file;  // optional lang XML; overrides the built-in texts
  std::string out_dir;
};

// One picture written: its file name in out_dir and what it shows.
struct SkinPreview {
  std::string file;
  std::string description;
};

// Renders every preview into options.out_dir (created when missing). A window
// whose skin file is missing or bad is reported in `errors` ("messagebox.xml:
// ..."), and nothing is written for it; the others are still rendered.
// Returns false when nothing could be written at all (no skin, no output
// folder, unknown language without a texts file).
bool RenderSkinPreviews(const SkinPreviewOptions& options, std::vector<SkinPreview>* written,
                        std::vector<std::string>* errors);

// The command line: 0 when every window was rendered, 1 when some failed,
// 2 for a usage error. Messages go to `out` and `err`.
int RunOruSkin(const std::vector<std::string>& args, std::string& out, std::string& err);

// The languages with built-in preview texts, besides "en".
std::vector<std::string> PreviewLanguages();

}  // namespace oru::tools
