// Remote input's part of a session: the technician's "remote_input" signals.
#pragma once

#include <functional>

#include "base/geometry.h"
#include "input/input_injector.h"
#include "session/router.h"

namespace kestrava {

struct InputRouteDeps {
  InputInjector& injector;
  // The capture rectangle of the watched monitor, read for each event.
  std::function<Rect()> watchedBounds;
};

// webrtc:signal.
std::vector<EventRoute> inputRoutes(InputRouteDeps deps);

}  // namespace kestrava
