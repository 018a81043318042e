// PNG decoding and encoding of skin images with the Windows Imaging
// Component. ImageData's premultiplied native-order ARGB32 is WIC's
// 32bppPBGRA on this little-endian machine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ui/toolkit/skin.h"

namespace oru::ui {
namespace {

// Cairo's own limit on a side; and no decoded skin image is near 64 MB,
// which a small hostile PNG could otherwise ask for.
constexpr UINT kMaxSide = 32767;
// 16 << 20 is 16,777,216 pixels, which at 4 bytes each is the 64 MB named above.
constexpr std::uint64_t kMaxPixels = 16u << 20;

// Owns one COM reference: it cannot be copied and releases the reference when destroyed.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Any held pointer is released before the slot is handed out, so a ComPtr reused as an out
  // parameter does not keep its old reference.
  T** Receive() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

 private:
  T* p_ = nullptr;
};

// COM for the call. A thread already in the other apartment model keeps it
// (RPC_E_CHANGED_MODE): COM is usable there, and is not ours to end.
class ComScope {
 public:
  // hr_ is kept so the destructor balances only a call that succeeded, S_OK and S_FALSE alike.
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

bool CreateFactory(ComPtr<IWICImagingFactory>& factory) {
  return SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      factory.ReceiveVoid()));
}

// The first eight bytes must equal the fixed signature before any COM work starts.
bool IsPng(std::string_view bytes) {
  static constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

// Cairo's rounding, so both platforms write the same straight colours.
std::uint32_t Unpremultiply(std::uint32_t pixel) {
  // Alpha 0 returns 0, which avoids a division by zero. For 0x80404040, alpha is 128 and each
  // channel gives (64*255 + 64) / 128 = 128, so the result is 0x80808080.
  const std::uint32_t alpha = pixel >> 24;
  if (alpha == 0) return 0;
  auto channel = [&](int shift) { return (((pixel >> shift) & 0xffu) * 255u + alpha / 2) / alpha; };
  return (alpha << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
}

}  // namespace

std::optional<ImageData> DecodePng(std::string_view png_bytes) {
  // The length is limited to MAXDWORD because InitializeFromMemory takes a DWORD.
  if (!IsPng(png_bytes) || png_bytes.size() > MAXDWORD) return std::nullopt;
  // `com` is declared before the ComPtrs, so they are destroyed, and release, before
  // CoUninitialize runs.
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (!com.usable() || !CreateFactory(factory)) return std::nullopt;
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.Receive())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png_bytes.data())),
                                          static_cast<DWORD>(png_bytes.size())))) {
    return std::nullopt;
  }
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  // Only the first frame is decoded, and the converter turns whatever format it has into
  // premultiplied BGRA, the layout of ImageData.
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.Receive())) ||
      FAILED(decoder->GetFrame(0, frame.Receive())) || FAILED(factory->CreateFormatConverter(converter.Receive())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return std::nullopt;
  }
  UINT width = 0, height = 0;
  // Empty images, oversized sides and more than kMaxPixels are refused before allocation; the
  // product is taken in 64 bits so it cannot overflow.
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > kMaxSide ||
      height > kMaxSide || std::uint64_t{width} * height > kMaxPixels) {
    return std::nullopt;
  }
  ImageData image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(static_cast<size_t>(width) * height);
  // Rows are tightly packed at 4 bytes a pixel; with at most kMaxPixels pixels, stride * height
  // stays within UINT.
  const UINT stride = width * 4;
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, reinterpret_cast<BYTE*>(image.pixels.data())))) {
    return std::nullopt;
  }
  return image;
}

std::string EncodePng(const ImageData& image) {
  // A bad size, or a pixel count other than width × height, yields an empty string, which callers
  // take as failure.
  if (image.width <= 0 || image.height <= 0 || static_cast<UINT>(image.width) > kMaxSide ||
      static_cast<UINT>(image.height) > kMaxSide ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    return {};
  }
  // PNG holds straight alpha.
  std::vector<std::uint32_t> straight(image.pixels.size());
  for (size_t i = 0; i < straight.size(); ++i) straight[i] = Unpremultiply(image.pixels[i]);

  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (!com.usable() || !CreateFactory(factory)) return {};
  ComPtr<IStream> stream;
  // A growable memory stream; TRUE frees its memory together with the stream.
  if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()))) return {};
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Receive())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(frame.Receive(), options.Receive())) || FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height)))) {
    return {};
  }
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // SetPixelFormat may substitute a format; anything other than straight BGRA is refused, because
  // `straight` holds exactly that layout.
  if (FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) return {};
  const UINT stride = static_cast<UINT>(image.width) * 4;
  if (FAILED(frame->WritePixels(static_cast<UINT>(image.height), stride, stride * static_cast<UINT>(image.height),
                                reinterpret_cast<BYTE*>(straight.data()))) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
    return {};
  }

  STATSTG stat{};
  LARGE_INTEGER start{};
  // Writing leaves the stream at its end, so it is rewound before reading; results of 2^31 bytes
  // or more are refused.
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > 0x7fffffff ||
      FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
    return {};
  }
  std::string png(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
  ULONG read = 0;
  // A short read is refused rather than returning a truncated PNG.
  if (FAILED(stream->Read(png.data(), static_cast<ULONG>(png.size()), &read)) || read != png.size()) return {};
  return png;
}

}  // namespace oru::ui
