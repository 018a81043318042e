/*
 * Loads the files of a skin from a zip archive held in memory or from a folder, and decodes its
 * PNG images on demand. Skin::Open picks a folder when the path is one, else reads the file as a
 * zip. ReadFile checks each path with IsSafeSkinPath, then reads it from the Archive or from the
 * folder. Image looks first in run-time images, then in the decode cache, then decodes the file
 * and caches the result, failures included. ParseImageRef turns an image attribute into an
 * ImageRef.
 */
#include "ui/toolkit/skin.h"

#include <zip.h>

#include <cstring>
#include <utility>

#include "common/log.h"
#include "platform/file_util.h"

namespace oru::ui {
namespace {

// No file of a skin is larger; a bigger entry is a damaged or hostile
// archive, not a skin.
constexpr zip_uint64_t kMaxSkinFileBytes = 64u << 20;

}  // namespace

// Walks the path one '/'-separated part at a time. For example "img/a.png" passes, "img//a.png"
// fails on its empty part, and "img/" fails as a trailing slash.
bool IsSafeSkinPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // A string_view can hold a NUL. The name is later passed as a C string to zip_name_locate and
  // would be cut off there.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    // The last part has been checked, so the path is accepted.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) return false;  // trailing slash
  }
  return true;
}

// Has two forms. Text with no '=' and no quote is a bare file path. Otherwise it is a series of
// key='value' pairs separated by spaces.
std::optional<ImageRef> ParseImageRef(std::string_view text) {
  ImageRef ref;
  const size_t first = text.find_first_not_of(' ');
  // Empty or all-space text is a valid but empty ImageRef, not a parse failure.
  if (first == std::string_view::npos) return ref;
  text.remove_prefix(first);
  // Plain form: leading spaces were skipped above, and trailing ones are trimmed here.
  if (text.find('=') == std::string_view::npos && text.find('\'') == std::string_view::npos) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    ref.file = std::string(text);
    return ref;
  }
  while (!text.empty()) {
    const size_t eq = text.find('=');
    // The key is everything before '=', and a quote must follow the '=' at once. The value ends at
    // the next quote, so a value cannot contain one.
    if (eq == std::string_view::npos || eq + 1 >= text.size() || text[eq + 1] != '\'') return std::nullopt;
    const std::string_view key = text.substr(0, eq);
    const size_t close = text.find('\'', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    // For "file='a.png'" eq is 4 and close is 11, so the value is substr(6, 5), which is "a.png".
    const std::string_view value = text.substr(eq + 2, close - eq - 2);
    if (key == "file") {
      ref.file = std::string(value);
    } else if (key == "source" || key == "dest") {
      std::optional<Rect> rect = ParseRect(value);
      if (!rect) return std::nullopt;
      (key == "source" ? ref.source : ref.dest) = *rect;
    } else if (key == "corner") {
      std::optional<Insets> corner = ParseInsets(value);
      if (!corner) return std::nullopt;
      ref.corner = *corner;
    } else {
      // One unknown key rejects the whole description.
      return std::nullopt;
    }
    // Skips the closing quote and any spaces. If only spaces remain, text becomes empty and the
    // loop ends.
    text.remove_prefix(close + 1);
    const size_t next = text.find_first_not_of(' ');
    text.remove_prefix(next == std::string_view::npos ? text.size() : next);
  }
  return ref;
}

// A zip archive held in memory. The archive keeps pointers into bytes_.
class Skin::Archive {
 public:
  // The Archive is built first so bytes_ is in its final place before libzip is given a pointer
  // into it. The buffer source is created with freep 0, so libzip does not free those bytes.
  static std::unique_ptr<Archive> Open(std::string bytes, std::string* error) {
    auto archive = std::unique_ptr<Archive>(new Archive(std::move(bytes)));
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* source = zip_source_buffer_create(archive->bytes_.data(), archive->bytes_.size(), 0, &zerr);
    if (source) archive->zip_ = zip_open_from_source(source, ZIP_RDONLY, &zerr);
    if (!archive->zip_) {
      // Opening failed, so the source is freed here.
      if (source) zip_source_free(source);
      if (error) *error = std::string("skin archive: ") + zip_error_strerror(&zerr);
      zip_error_fini(&zerr);
      return nullptr;
    }
    zip_error_fini(&zerr);
    // Must run after zip_ is open, because it lists the entries.
    archive->FindRoot();
    return archive;
  }

  ~Archive() {
    // Discards the read-only archive without writing anything.
    if (zip_) zip_discard(zip_);
  }

  // Looks up root_ + path. It checks the stat size against kMaxSkinFileBytes before allocating. It
  // reads in a loop because zip_fread may return fewer bytes than asked. A short or failed read
  // gives nullopt rather than partial data.
  std::optional<std::string> Read(std::string_view path) const {
    const std::string name = root_ + std::string(path);
    const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxSkinFileBytes) {
      return std::nullopt;
    }
    zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return std::nullopt;
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = 0;
    while (static_cast<zip_uint64_t>(got) < st.size) {
      const zip_int64_t n = zip_fread(file, data.data() + got, st.size - static_cast<zip_uint64_t>(got));
      if (n <= 0) break;
      got += n;
    }
    zip_fclose(file);
    if (static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
    return data;
  }

 private:
  explicit Archive(std::string bytes) : bytes_(std::move(bytes)) {}

  // An archive made of the skin's folder itself ("skin/skin.xml") is read
  // as if its files were at the top.
  void FindRoot() {
    // Sets root_ only when every named entry sits under one shared top folder. With
    // "skin/skin.xml" and "skin/img/a.png", root_ becomes "skin/". One top-level file or a second
    // top folder leaves it "". An empty archive also leaves it "".
    const zip_int64_t count = zip_get_num_entries(zip_, 0);
    std::string prefix;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      const std::string_view entry(name);
      const size_t slash = entry.find('/');
      if (slash == std::string_view::npos) return;  // a file at the top
      const std::string_view top = entry.substr(0, slash + 1);
      if (prefix.empty()) prefix = std::string(top);
      if (prefix != top) return;
    }
    root_ = prefix;
  }

  // zip_ reads directly from these bytes, so they must stay alive as long as zip_ does.
  std::string bytes_;
  zip_t* zip_ = nullptr;
  // Prefix added to every path in Read; it is either "" or "folder/".
  std::string root_;
};

Skin::Skin() = default;
Skin::~Skin() = default;

std::unique_ptr<Skin> Skin::FromZip(std::string zip_bytes, std::string* error) {
  std::unique_ptr<Archive> archive = Archive::Open(std::move(zip_bytes), error);
  if (!archive) return nullptr;
  auto skin = std::unique_ptr<Skin>(new Skin());
  skin->archive_ = std::move(archive);
  return skin;
}

std::unique_ptr<Skin> Skin::FromFolder(const std::string& folder, std::string* error) {
  if (!DirectoryExists(folder)) {
    if (error) *error = "skin folder " + folder + ": not a folder";
    return nullptr;
  }
  auto skin = std::unique_ptr<Skin>(new Skin());
  skin->folder_ = folder;
  return skin;
}

// An existing directory always wins. Anything else is read whole and must be a zip.
std::unique_ptr<Skin> Skin::Open(const std::string& path, std::string* error) {
  if (DirectoryExists(path)) return FromFolder(path, error);
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) {
    if (error) *error = "skin " + path + ": cannot be read";
    return nullptr;
  }
  return FromZip(std::move(bytes), error);
}

// Both kinds of skin pass through the same path check before any lookup.
std::optional<std::string> Skin::ReadFile(std::string_view path) const {
  if (!IsSafeSkinPath(path)) return std::nullopt;
  if (archive_) return archive_->Read(path);
  std::string data;
  if (!ReadWholeFile(JoinPath(folder_, std::string(path)), data)) return std::nullopt;
  return data;
}

// Replaces any earlier image of that name. Holders of the old shared_ptr keep the old pixels.
// Because added_ is searched first, a run-time image hides a cached file of the same name.
void Skin::AddImage(const std::string& name, ImageData image) {
  added_[name] = std::make_shared<const ImageData>(std::move(image));
}

// Search order: run-time images, then cached decodes, then the skin's file.
std::shared_ptr<const ImageData> Skin::Image(std::string_view name_or_path) const {
  if (auto it = added_.find(name_or_path); it != added_.end()) return it->second;
  if (auto it = decoded_.find(name_or_path); it != decoded_.end()) return it->second;
  std::shared_ptr<const ImageData> image;
  if (std::optional<std::string> bytes = ReadFile(name_or_path)) {
    if (std::optional<ImageData> decoded = DecodePng(*bytes)) {
      image = std::make_shared<const ImageData>(std::move(*decoded));
    } else {
      Log(kLogWarn, "[WARN] skin image [%.*s] is not a PNG.", static_cast<int>(name_or_path.size()),
          name_or_path.data());
    }
  } else {
    Log(kLogWarn, "[WARN] skin image [%.*s] is missing.", static_cast<int>(name_or_path.size()),
        name_or_path.data());
  }
  // Storing nullptr means a missing or non-PNG file is read and warned about only once.
  decoded_.emplace(std::string(name_or_path), image);  // misses are cached too
  return image;
}

}  // namespace oru::ui
