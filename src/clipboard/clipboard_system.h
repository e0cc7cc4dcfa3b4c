// The platform's clipboard and file system for Clipboard, and the reading of a file drop handle
// (from the clipboard or from a drop on the window).
#pragma once

#include <functional>
#include <memory>

#include "clipboard/clipboard.h"

namespace kestrava {

#ifdef _WIN32
// `owner` gives the agent window's handle (HWND) at each call; null before there is one.
std::unique_ptr<ClipboardAccess> NewClipboardAccess(std::function<void*()> owner, PathRules rules);
std::unique_ptr<HostFiles> NewHostFiles();
// An HDROP's regular files (paths cleaned) and folders, at most kClipboardMaxFiles entries
// looked at; a null handle gives nothing. The handle is neither locked nor freed.
FileList hdropPaths(void* drop, const PathRules& rules);
#endif

}  // namespace kestrava
