// PNG decoding and encoding of skin images with Cairo (Linux).
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/toolkit/skin.h"

namespace oru::ui {
namespace {

// Read cursor over the PNG bytes, passed to Cairo as the closure.
struct PngReader {
  std::string_view bytes;
  size_t offset = 0;
};

cairo_status_t ReadPngChunk(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  // Cairo asks for exactly length bytes. Too few left is a read error, which makes surface
  // creation fail. offset never passes the size, so the subtraction cannot wrap.
  if (reader->bytes.size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// Appends every chunk Cairo writes and never reports a failure.
cairo_status_t WritePngChunk(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// On failure Cairo returns an error surface rather than null, and that surface still has to be
// destroyed.
std::optional<ImageData> DecodePng(std::string_view png_bytes) {
  PngReader reader{png_bytes, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(ReadPngChunk, &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Flushes pending drawing before the pixel memory is read directly.
  cairo_surface_flush(surface);
  ImageData image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    // Rows start every stride bytes, which can be more than width*4. This copy packs them without
    // padding.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      std::uint32_t pixel = row[x];
      // The top byte of RGB24 is unused, so it is set to opaque to make the pixel valid ARGB32.
      if (format == CAIRO_FORMAT_RGB24) pixel |= 0xff000000u;
      image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] = pixel;
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

// Rejects an empty image and any pixel count other than width*height. Since the rows have no
// padding, the stride is width*4.
std::string EncodePng(const ImageData& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    return {};
  }
  std::vector<std::uint32_t> copy = image.pixels;  // cairo wants mutable data
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(copy.data()), CAIRO_FORMAT_ARGB32,
                                          image.width, image.height, image.width * 4);
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, WritePngChunk, &png);
  cairo_surface_destroy(surface);
  // Any write failure gives an empty string, not a partial PNG.
  if (status != CAIRO_STATUS_SUCCESS) return {};
  return png;
}

}  // namespace oru::ui
