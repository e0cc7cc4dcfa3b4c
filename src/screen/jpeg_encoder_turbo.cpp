/*
 * Encodes captured images to JPEG through one TurboJPEG compressor opened at construction and one
 * output buffer. The buffer grows to the worst-case size of the largest frame seen and is then
 * reused. Encode checks the view, makes sure the buffer is big enough, and compresses straight
 * into it without reallocating. The returned span points into that buffer, so the bytes are only
 * valid until the next call.
 */
#include <turbojpeg.h>

#include <algorithm>
#include <string>

#include "screen/jpeg_encoder.h"

namespace kestrava {

namespace {

// One TurboJPEG compressor and one output buffer, both kept for the life of the encoder: the
// buffer is sized for the worst case of the current frame size, so encoding never reallocates.
class TurboJpegEncoder final : public JpegEncoder {
 public:
  TurboJpegEncoder() : handle_(tjInitCompress()) {}
  ~TurboJpegEncoder() override {
    if (buffer_ != nullptr) tjFree(buffer_);
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  TurboJpegEncoder(const TurboJpegEncoder&) = delete;
  TurboJpegEncoder& operator=(const TurboJpegEncoder&) = delete;

  Result<std::span<const std::uint8_t>> Encode(const ImageView& image, int quality) override {
    if (handle_ == nullptr) return Error("codificador JPEG indisponível");
    // The last row only needs width*4 bytes, not a full stride: for 1920 x 1080 with stride 7680,
    // the view must hold 1079*7680 + 7680 bytes.
    if (image.data == nullptr || image.width <= 0 || image.height <= 0 ||
        image.stride < image.width * 4 ||
        image.size < static_cast<std::size_t>(image.height - 1) * image.stride +
                         static_cast<std::size_t>(image.width) * 4)
      return Error("imagem inválida para codificação JPEG");

    const unsigned long need = tjBufSize(image.width, image.height, kSubsampling);
    if (need == static_cast<unsigned long>(-1)) return Error("imagem grande demais para JPEG");
    if (need > capacity_) {
      if (buffer_ != nullptr) tjFree(buffer_);
      buffer_ = tjAlloc(static_cast<int>(need));
      // Capacity drops to 0 together with the null buffer, so the next call tries the allocation
      // again instead of trusting a stale size.
      capacity_ = buffer_ != nullptr ? need : 0;
      if (buffer_ == nullptr) return Error("memória insuficiente para codificar JPEG");
    }

    // On input this is the room available; TJFLAG_NOREALLOC makes TurboJPEG write into buffer_ as
    // it is, and on output size holds the JPEG's real length.
    unsigned long size = capacity_;
    // The X formats skip the fourth byte, so alpha never reaches the JPEG.
    const int format = image.order == PixelOrder::kBGRA ? TJPF_BGRX : TJPF_RGBX;
    const int q = std::clamp(quality, 1, 100);
    if (tjCompress2(handle_, image.data, image.width, image.stride, image.height, format, &buffer_,
                    &size, kSubsampling, q, TJFLAG_NOREALLOC) != 0)
      return Error(std::string("falha ao codificar JPEG: ") + tjGetErrorStr2(handle_));
    return std::span<const std::uint8_t>(buffer_, size);
  }

 private:
  static constexpr int kSubsampling = TJSAMP_420;
  tjhandle handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace

std::unique_ptr<JpegEncoder> CreateJpegEncoder() { return std::make_unique<TurboJpegEncoder>(); }

}  // namespace kestrava
