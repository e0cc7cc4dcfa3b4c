// Core Audio capture behind CaptureSource. Which device is opened, and with which stream flags,
// is the endpoint's choice: the agent captures the default playback device in loopback
// (CreateLoopbackSource); other endpoints exist only for tests.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <memory>

#include "sound/capture_source.h"

namespace kestrava {

class WasapiEndpoint {
 public:
  virtual ~WasapiEndpoint() = default;
  // The device to capture; a failure or no device is reported as "no default playback device".
  virtual HRESULT defaultDevice(IMMDeviceEnumerator* enumerator, IMMDevice** device) = 0;
  // Stream flags for IAudioClient::Initialize.
  virtual DWORD streamFlags() const = 0;
};

std::unique_ptr<CaptureSource> CreateWasapiSource(std::shared_ptr<WasapiEndpoint> endpoint);

}  // namespace kestrava
