// The clipboard's part of a session: clipboard:get, clipboard:set, clipboard:file:set,
// clipboard:file:pull, and the offer of files dropped on the window while a session runs.
#pragma once

#include <functional>
#include <string>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_offer.h"
#include "session/agent_window.h"
#include "session/router.h"

namespace kestrava {

// Starts the v2 download of `path` as transfer `t` of this session, the file reported under its
// own name. The file transfer provides it through the agent.
using StartDownload =
    std::function<void(SessionContext& session, const std::string& t, const HostPath& path)>;

struct ClipboardRouteDeps {
  Clipboard& clipboard;
  ClipboardOffer& offer;
  DropNotifier& drops;
  AgentWindow& window;
  std::string accessId;
  std::function<bool()> authorised;
  // Empty while the agent has no v2 download: a resolved fetch then goes no further.
  StartDownload startDownload;
};

void addClipboardRoutes(EventRouter& router, ClipboardRouteDeps deps);

}  // namespace kestrava
