// The platform edge of sound capture: a source that opens a capture stream on the capture
// task's own thread, and the stream the capture loop drains. Core Audio on Windows; a PulseAudio
// monitor source could sit beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sound/pcm_converter.h"

namespace kestrava {

// Platform result codes (HRESULT on Windows): negative as a 32-bit value means failure.
using ResultCode = std::uint32_t;
inline bool failed(ResultCode code) { return static_cast<std::int32_t>(code) < 0; }

inline constexpr std::uint32_t kPacketSilent = 0x2;

struct CapturePacket {
  const unsigned char* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

// A started stream. Used by one thread only, the one that opened it, which also destroys it
// (the platform's per-thread set-up is undone in the destructor).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual MixFormat format() const = 0;
  virtual ResultCode nextPacketSize(std::uint32_t& frames) = 0;
  virtual ResultCode getBuffer(CapturePacket& packet) = 0;
  virtual ResultCode releaseBuffer(std::uint32_t frames) = 0;
};

// The outcome of opening: a started stream, or the two texts of the step that failed (the one
// the caller of Start gets and the one that ends the capture task in the log).
struct OpenedCapture {
  std::unique_ptr<CaptureStream> stream;
  std::string startError;
  std::string endError;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Called on the capture task's thread, which keeps the stream for its whole life.
  virtual OpenedCapture open() = 0;
};

#ifdef _WIN32
// What the computer plays on the default playback device (Core Audio loopback).
std::unique_ptr<CaptureSource> CreateLoopbackSource();
#endif

}  // namespace kestrava
