/*
 * Opens a Core Audio shared-mode capture stream on whichever device a WasapiEndpoint picks, with
 * that endpoint's stream flags, and wraps it as a CaptureStream. WasapiSource::open runs every
 * step on the calling thread: COM set-up, enumerator, device, IAudioClient, mix format,
 * Initialize, capture service and Start. Each acquisition is stored in a WasapiStream as it is
 * made, so any early return lets that stream's destructor release what was already taken. The
 * loopback source is this source with an endpoint that picks the default playback device and sets
 * the loopback flag.
 */
#include "sound/capture_source_win.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <string>

namespace kestrava {

using Microsoft::WRL::ComPtr;

namespace {

// The same GUIDs as __uuidof, spelled out so that nothing depends on the compiler's support.
const CLSID kMMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C,
                                   {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35,
                                  {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kIAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32,
                           {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID kIAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0,
                                  {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

constexpr DWORD kAllContexts = CLSCTX_ALL;
constexpr REFERENCE_TIME kBufferDuration = 1000000;  // 100 ms in 100 ns units

// Prints the HRESULT's 32-bit pattern in uppercase hex, so a failure reads as, for example,
// 0x80004005 rather than as a negative decimal.
std::string hex(HRESULT hr) { return fmt::format("0x{:X}", static_cast<std::uint32_t>(hr)); }

// The default playback device, what it plays captured in loopback.
class PlaybackLoopback final : public WasapiEndpoint {
 public:
  HRESULT defaultDevice(IMMDeviceEnumerator* e, IMMDevice** device) override {
    return e->GetDefaultAudioEndpoint(eRender, eConsole, device);
  }
  // This flag is what lets a capture client be opened on the render device chosen above.
  DWORD streamFlags() const override { return AUDCLNT_STREAMFLAGS_LOOPBACK; }
};

// Everything a running capture holds, released in reverse order on the thread that acquired it
// (the COM apartment is that thread's).
class WasapiStream final : public CaptureStream {
 public:
  // Stops the client only if Start succeeded, frees the block GetMixFormat allocated, and calls
  // CoUninitialize last, after every interface has been released.
  ~WasapiStream() override {
    if (started) client->Stop();
    capture.Reset();
    if (waveFormat != nullptr) CoTaskMemFree(waveFormat);
    client.Reset();
    device.Reset();
    enumerator.Reset();
    if (uninitialize) CoUninitialize();
  }
  MixFormat format() const override { return mix; }
  ResultCode nextPacketSize(std::uint32_t& frames) override {
    UINT32 n = 0;
    const HRESULT hr = capture->GetNextPacketSize(&n);
    frames = n;
    return static_cast<ResultCode>(hr);
  }
  ResultCode getBuffer(CapturePacket& packet) override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    const HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    // The packet is overwritten whatever the result, so on failure the caller must go by the
    // returned code, not by the packet.
    packet = {data, frames, flags};
    return static_cast<ResultCode>(hr);
  }
  ResultCode releaseBuffer(std::uint32_t frames) override {
    return static_cast<ResultCode>(capture->ReleaseBuffer(frames));
  }

  // True when this thread's CoInitializeEx returned S_OK or S_FALSE; both need a balancing
  // CoUninitialize.
  bool uninitialize = false;
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  WAVEFORMATEX* waveFormat = nullptr;
  ComPtr<IAudioCaptureClient> capture;
  bool started = false;
  MixFormat mix;
};

class WasapiSource final : public CaptureSource {
 public:
  explicit WasapiSource(std::shared_ptr<WasapiEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  OpenedCapture open() override {
    // Created first so that every early return below destroys it, undoing in reverse whatever was
    // acquired up to that step.
    auto s = std::make_unique<WasapiStream>();
    auto fail = [](const std::string& start, const std::string& end) {
      return OpenedCapture{nullptr, start, end};
    };
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == S_OK || hr == S_FALSE) {
      s->uninitialize = true;
    } else if (hr != RPC_E_CHANGED_MODE) {
      const std::string t = fmt::format("CoInitializeEx falhou ({})", hex(hr));
      return fail(t, t);
    }
    hr = CoCreateInstance(kMMDeviceEnumerator, nullptr, kAllContexts, kIMMDeviceEnumerator,
                          reinterpret_cast<void**>(s->enumerator.GetAddressOf()));
    if (FAILED(hr))
      return fail(fmt::format("não foi possível criar o enumerador de áudio ({})", hex(hr)),
                  fmt::format("enumerador de áudio indisponível ({})", hex(hr)));
    hr = endpoint_->defaultDevice(s->enumerator.Get(), s->device.GetAddressOf());
    // An endpoint may report success yet give no device; both count as the same failure.
    if (FAILED(hr) || !s->device)
      return fail(fmt::format("nenhum dispositivo de reprodução padrão ({})", hex(hr)),
                  fmt::format("dispositivo de áudio padrão não encontrado ({})", hex(hr)));
    hr = s->device->Activate(kIAudioClient, kAllContexts, nullptr,
                             reinterpret_cast<void**>(s->client.GetAddressOf()));
    if (FAILED(hr) || !s->client) {
      const std::string t = fmt::format("IAudioClient indisponível ({})", hex(hr));
      return fail(t, t);
    }
    hr = s->client->GetMixFormat(&s->waveFormat);
    if (FAILED(hr) || s->waveFormat == nullptr) {
      const std::string t = fmt::format("formato de áudio indisponível ({})", hex(hr));
      return fail(t, t);
    }
    // Shared mode on the device's own mix format, with a 100 ms buffer; the periodicity must be 0
    // in shared mode.
    hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, endpoint_->streamFlags(), kBufferDuration,
                               0, s->waveFormat, nullptr);
    if (FAILED(hr))
      return fail(fmt::format("Initialize (loopback) falhou ({})", hex(hr)),
                  fmt::format("Initialize do áudio falhou ({})", hex(hr)));
    hr = s->client->GetService(kIAudioCaptureClient,
                               reinterpret_cast<void**>(s->capture.GetAddressOf()));
    if (FAILED(hr) || !s->capture)
      return fail(fmt::format("IAudioCaptureClient indisponível ({})", hex(hr)),
                  fmt::format("captura de áudio indisponível ({})", hex(hr)));
    hr = s->client->Start();
    if (FAILED(hr)) {
      const std::string t = fmt::format("Start do áudio falhou ({})", hex(hr));
      return fail(t, t);
    }
    // Set before the format is read, so from here on the destructor stops the client.
    s->started = true;
    // cbSize counts the bytes after the base structure, so an extensible format is passed whole
    // (18 + 22 = 40 bytes) and its subformat can be read.
    const std::size_t size = sizeof(WAVEFORMATEX) + s->waveFormat->cbSize;
    // The view is at least 18 bytes, so parsing yields a format; the empty fallback would have no
    // channels, which PcmConverter turns into no output.
    s->mix = parseWaveFormat(std::string_view(reinterpret_cast<const char*>(s->waveFormat), size))
                 .value_or(MixFormat{});
    return {std::move(s), "", ""};
  }

 private:
  std::shared_ptr<WasapiEndpoint> endpoint_;
};

}  // namespace

std::unique_ptr<CaptureSource> CreateWasapiSource(std::shared_ptr<WasapiEndpoint> endpoint) {
  return std::make_unique<WasapiSource>(std::move(endpoint));
}

std::unique_ptr<CaptureSource> CreateLoopbackSource() {
  return CreateWasapiSource(std::make_shared<PlaybackLoopback>());
}

}  // namespace kestrava
