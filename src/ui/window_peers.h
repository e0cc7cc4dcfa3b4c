// What the window needs from the rest of the agent, declared here so that the window depends on
// no other subsystem; the composition root provides it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "session/registers.h"

namespace kestrava {

// The owner's switch of unattended access.
class UnattendedSwitch {
 public:
  struct State {
    bool enabled = false;
    std::string key;         // the fixed password shown to the owner
    std::string lastAccess;  // "dd/mm/yyyy hh:mm — name"; empty until an unattended login
  };
  virtual ~UnattendedSwitch() = default;
  virtual State state() const = 0;
  // Gives the new fixed password.
  virtual Result<std::string> enable() = 0;
  virtual Status disable() = 0;
};

struct WindowPeers {
  // Online flag, ticket code and the live connection (redialled after a new ticket code).
  TransportRegisters& registers;
  // Null: the unattended block stays off and its button does nothing.
  UnattendedSwitch* unattended = nullptr;
  // Whether this process runs elevated; read when the window is built and when it is asked.
  std::function<bool()> elevated = [] { return false; };
  // The "Solicitar administrador" button: starts the elevation question on a task of its own.
  // Empty: the button does nothing.
  std::function<void()> elevate;
  // Files dropped on the window: `readDrop` lists a drop handle's files (as the system gave the
  // paths) and counts its folders; `notifyDrop` hands the files on, on a task of the drop's own.
  // Without `readDrop` the window accepts no drops.
  struct DroppedFiles {
    std::vector<std::u16string> files;
    int folders = 0;
  };
  std::function<DroppedFiles(void* drop)> readDrop;
  std::function<void(const std::vector<std::u16string>& files)> notifyDrop;
};

}  // namespace kestrava
