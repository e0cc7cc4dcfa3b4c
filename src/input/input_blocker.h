// Blocking the customer's own keyboard and mouse. On Windows the block belongs to the thread
// that set it: only that thread can lift it, and while it holds only that thread's injected
// input gets through, so the one input thread (input_thread.h) makes every call.
#pragma once

#include <memory>

namespace kestrava {

class InputBlocker {
 public:
  virtual ~InputBlocker() = default;
  // Blocks (true) or unblocks (false); whether the system accepted the request.
  virtual bool Block(bool on) = 0;
};

// BlockInput on Windows.
std::unique_ptr<InputBlocker> CreateInputBlocker();

}  // namespace kestrava
