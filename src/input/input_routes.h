// Remote input's part of a session: the technician's "remote_input" signals.
#pragma once

#include <functional>

#include "base/geometry.h"
#include "input/input_thread.h"
#include "session/router.h"

namespace kestrava {

struct InputRouteDeps {
  // Every injection runs on the input thread; the read loop only queues it.
  InputThread& input;
  // The capture rectangle of the watched monitor, read for each event.
  std::function<Rect()> watchedBounds;
};

// webrtc:signal.
std::vector<EventRoute> inputRoutes(InputRouteDeps deps);

}  // namespace kestrava
