#pragma once
// A skin: the files of one skin (window XML files, images, fonts) read from a
// zip archive in memory (resource ZIPRES 133) or from a folder (skin
// development), plus the images the program adds at run time under a name
// ("product_ico"). Decoded images are cached.
//
// Paths inside a skin are relative, use '/', and may not leave the skin: an
// absolute path, a ".." component, a backslash or an empty component is
// refused (docs/skin.md).
//
// Threads: UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/geometry.h"

namespace oru::ui {

// Decoded pixels: width × height, premultiplied ARGB32 in native byte order
// (Cairo's CAIRO_FORMAT_ARGB32), rows top to bottom without padding.
struct ImageData {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// An image attribute: a plain path, or "file='a.png' corner='5,5,5,5'
// source='0,0,32,32' dest='2,2,30,30'" (docs/skin.md).
struct ImageRef {
  std::string file;    // skin path or run-time image name; empty = no image
  Rect source;         // part of the image; empty = the whole image
  Insets corner;       // 9-slice borders in source pixels; all 0 = stretch
  Rect dest;           // part of the control; empty = the whole control
  bool empty() const { return file.empty(); }
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};
// nullopt for a description that does not parse (unknown key, unquoted
// value, bad rectangle). An empty text is an empty ImageRef.
std::optional<ImageRef> ParseImageRef(std::string_view text);

// True for a relative '/'-separated path without "..", "." or empty parts,
// backslashes or NUL.
bool IsSafeSkinPath(std::string_view path);

class Skin {
 public:
  // A skin in a zip archive held in memory. nullptr (and `error`) when the
  // bytes are not a readable zip archive.
  static std::unique_ptr<Skin> FromZip(std::string zip_bytes, std::string* error = nullptr);
  // A skin folder. nullptr (and `error`) when it is not a folder.
  static std::unique_ptr<Skin> FromFolder(const std::string& folder, std::string* error = nullptr);
  // A skin from either: a folder when `path` is one, else a zip file.
  static std::unique_ptr<Skin> Open(const std::string& path, std::string* error = nullptr);
  ~Skin();
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  // The bytes of a file of the skin; nullopt when it is missing, unreadable
  // or the path is not safe.
  std::optional<std::string> ReadFile(std::string_view path) const;
  // The folder of a folder skin ("" for a zip skin).
  const std::string& folder() const { return folder_; }

  // Registers (or replaces) a run-time image under `name`; image attributes
  // naming it find it before any file of the skin.
  void AddImage(const std::string& name, ImageData image);
  // The decoded image for a run-time name or a PNG file of the skin;
  // nullptr when missing or not a PNG. Decoded once, then cached.
  std::shared_ptr<const ImageData> Image(std::string_view name_or_path) const;

 private:
  class Archive;
  Skin();

  std::unique_ptr<Archive> archive_;  // zip skins
  std::string folder_;                // folder skins
  std::map<std::string, std::shared_ptr<const ImageData>, std::less<>> added_;
  mutable std::map<std::string, std::shared_ptr<const ImageData>, std::less<>> decoded_;
};

// Decodes PNG bytes; nullopt when they are not a PNG.
std::optional<ImageData> DecodePng(std::string_view png_bytes);
// Encodes pixels as PNG; empty on failure.
std::string EncodePng(const ImageData& image);

}  // namespace oru::ui
