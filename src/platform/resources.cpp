/*
 * Finds a resource by trying, in order, the override folder, an overlay appended to the running
 * executable, the tables registered at static initialisation and then the executable's resource
 * section. BuildOverlay writes the overlay as entry data, then the index, then an 8-byte
 * little-endian index size and the magic. ReadOverlayIndex parses that layout backwards from the
 * end of any file, and FromOverlay, ReadOverlay and SizeWithoutOverlay all go through it. The
 * registered tables share one process-wide list that RegisterEmbeddedResources appends to.
 */
#include "platform/resources.h"

#include <cstdint>
#include <fstream>
#include <mutex>

#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/process_util.h"

namespace oru {
namespace {

constexpr char kOverlayMagic[] = "ORUPACK1";
constexpr size_t kMagicSize = 8;
// The trailer holds the 8-byte index size followed by the 8 magic bytes, 16 bytes in all.
constexpr size_t kTrailerSize = 8 + kMagicSize;  // index size + magic

struct EmbeddedTable {
  const EmbeddedResource* table;
  size_t count;
};

std::vector<EmbeddedTable>& EmbeddedTables() {
  // Built on first use, so registrations run by other translation units' static initialisers find
  // it whatever their order; it is never deleted, so it stays valid through static destruction.
  static std::vector<EmbeddedTable>* tables = new std::vector<EmbeddedTable>();
  return *tables;
}

// Writes the low `bytes` bytes, least significant first: 0x0102 with 2 bytes gives 0x02, 0x01.
void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Inverse of PutLe; the caller must make sure that `pos + bytes` lies within `in`.
uint64_t GetLe(const std::string& in, size_t pos, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  return value;
}

struct OverlayIndex {
  struct Row {
    std::string type;
    int id;
    // Relative to data_start, not to the start of the file.
    uint64_t offset;
    uint64_t size;
  };
  std::vector<Row> rows;
  uint64_t data_start = 0;  // file offset of the overlay's data
  uint64_t plain_size = 0;  // file size without the overlay
};

// Reads and checks the index; nullopt when the file has no well-formed overlay.
std::optional<OverlayIndex> ReadOverlayIndex(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff file_size = in.tellg();
  if (file_size < static_cast<std::streamoff>(kTrailerSize)) return std::nullopt;
  std::string trailer(kTrailerSize, '\0');
  in.seekg(file_size - static_cast<std::streamoff>(kTrailerSize));
  if (!in.read(trailer.data(), kTrailerSize)) return std::nullopt;
  if (trailer.compare(8, kMagicSize, kOverlayMagic) != 0) return std::nullopt;
  const uint64_t index_size = GetLe(trailer, 0, 8);
  const uint64_t tail = static_cast<uint64_t>(file_size) - kTrailerSize;
  // The index must fit between the start of the file and the trailer.
  if (index_size > tail) return std::nullopt;
  std::string index(index_size, '\0');
  in.seekg(static_cast<std::streamoff>(tail - index_size));
  if (!in.read(index.data(), static_cast<std::streamsize>(index_size))) return std::nullopt;

  OverlayIndex result;
  uint64_t data_size = 0;
  size_t pos = 0;
  while (pos < index.size()) {
    const size_t type_len = static_cast<unsigned char>(index[pos]);
    // Each row takes 1 + type_len + 20 bytes; a truncated row rejects the whole index.
    if (index.size() - pos < 1 + type_len + 4 + 8 + 8) return std::nullopt;
    OverlayIndex::Row row;
    row.type = index.substr(pos + 1, type_len);
    pos += 1 + type_len;
    // Sign-extends the 32-bit field, so negative ids survive BuildOverlay's cast to uint32_t.
    row.id = static_cast<int>(static_cast<int32_t>(GetLe(index, pos, 4)));
    row.offset = GetLe(index, pos + 4, 8);
    row.size = GetLe(index, pos + 12, 8);
    pos += 20;
    // Keeps offset + size from wrapping before it is used as a bound.
    if (row.offset > UINT64_MAX - row.size) return std::nullopt;
    data_size = std::max(data_size, row.offset + row.size);
    result.rows.push_back(std::move(row));
  }
  // The data of every entry lies just before the index.
  const uint64_t before_index = tail - index_size;
  // The data region is the sum of all sizes, ending just before the index. Example: sizes 3 and 5
  // at offsets 0 and 3 with the index at file offset 100 give data_start 92; the largest end, 8,
  // fits in the 8 bytes.
  uint64_t total_data = 0;
  for (const auto& row : result.rows) {
    if (row.size > before_index - total_data) return std::nullopt;
    total_data += row.size;
  }
  if (data_size > total_data) return std::nullopt;
  result.data_start = before_index - total_data;
  result.plain_size = result.data_start;
  return result;
}

std::optional<std::string> ReadRange(std::ifstream& in, uint64_t offset, uint64_t size) {
  std::string data(size, '\0');
  // Clears any fail or eof bit left by an earlier read, which would otherwise make the seek and
  // read fail.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return data;
}

std::optional<std::string> FromOverlay(std::string_view type, int id) {
  // The path is looked up once per process, but the file is opened and its index parsed again on
  // each call.
  static const std::string exe = OwnExecutablePath();
  if (exe.empty()) return std::nullopt;
  std::ifstream in(exe, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<OverlayIndex> index = ReadOverlayIndex(in);
  if (!index) return std::nullopt;
  for (const auto& row : index->rows) {
    if (row.type == type && row.id == id) return ReadRange(in, index->data_start + row.offset, row.size);
  }
  return std::nullopt;
}

std::optional<std::string> FromEmbedded(std::string_view type, int id) {
  for (const EmbeddedTable& t : EmbeddedTables()) {
    for (size_t i = 0; i < t.count; ++i) {
      const EmbeddedResource& r = t.table[i];
      // The first match in registration order wins; when no table has it, the executable's
      // resource section is tried.
      if (r.id == id && type == r.type) return std::string(r.begin, r.end);
    }
  }
  return ReadOwnResource(type, id);
}

}  // namespace

bool RegisterEmbeddedResources(const EmbeddedResource* table, size_t count) {
  EmbeddedTables().push_back({table, count});
  return true;
}

std::string ResourceOverrideFileName(std::string_view type, int id) {
  return std::string(type) + "_" + std::to_string(id);
}

std::optional<std::string> LoadResource(std::string_view type, int id, const std::string& override_dir) {
  // An unreadable or missing override file falls through to the other sources.
  if (!override_dir.empty()) {
    std::string data;
    if (ReadWholeFile(JoinPath(override_dir, ResourceOverrideFileName(type, id)), data)) return data;
  }
  if (auto data = FromOverlay(type, id)) return data;
  return FromEmbedded(type, id);
}

std::optional<std::string> LoadResource(std::string_view type, int id) {
  return LoadResource(type, id, ProcessLocations().resource_dir);
}

std::string ResourceSourceName(std::string_view type, int id) {
  const std::string& override_dir = ProcessLocations().resource_dir;
  const std::string override_file =
      override_dir.empty() ? std::string() : JoinPath(override_dir, ResourceOverrideFileName(type, id));
  if (!override_file.empty() && PathExists(override_file)) return override_file;
  const std::string exe = OwnExecutablePath();
  // Each check loads the whole resource just to learn whether the source has it.
  if (FromOverlay(type, id)) return exe + " (overlay)";
  if (FromEmbedded(type, id)) return exe + " (built in)";
  return (override_file.empty() ? exe : override_file) + " (none found)";
}

std::string BuildOverlay(const std::vector<OverlayEntry>& entries) {
  std::string data;
  std::string index;
  for (const OverlayEntry& e : entries) {
    // Cut to 255 bytes so that its length fits the one-byte length field.
    const std::string type = e.type.substr(0, 255);
    index.push_back(static_cast<char>(type.size()));
    index += type;
    PutLe(index, static_cast<uint32_t>(e.id), 4);
    PutLe(index, data.size(), 8);
    PutLe(index, e.data.size(), 8);
    data += e.data;
  }
  std::string overlay = data + index;
  PutLe(overlay, index.size(), 8);
  overlay.append(kOverlayMagic, kMagicSize);
  return overlay;
}

std::vector<OverlayEntry> ReadOverlay(const std::string& file_path) {
  std::vector<OverlayEntry> entries;
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return entries;
  std::optional<OverlayIndex> index = ReadOverlayIndex(in);
  if (!index) return entries;
  for (const auto& row : index->rows) {
    std::optional<std::string> data = ReadRange(in, index->data_start + row.offset, row.size);
    // One unreadable entry discards them all rather than returning part of the list.
    if (!data) return {};
    entries.push_back({row.type, row.id, std::move(*data)});
  }
  return entries;
}

long long SizeWithoutOverlay(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return -1;
  if (std::optional<OverlayIndex> index = ReadOverlayIndex(in)) return static_cast<long long>(index->plain_size);
  // A failed overlay parse may have left the stream in a fail state, which would make the seek to
  // the end fail.
  in.clear();
  in.seekg(0, std::ios::end);
  return static_cast<long long>(in.tellg());
}

}  // namespace oru
