// The service commands of the command line: install, uninstall, set up the machine identity,
// and the entry into the service itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/service_identity.h"

namespace kestrava {

// A service manager call's outcome: 0, or the system's error code and its text.
struct ScmResult {
  unsigned long code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

inline constexpr unsigned long kErrorServiceAlreadyRunning = 1056;

enum class ServiceRunState { Stopped, Other };

struct ServiceSpec {
  std::string commandLine;
  std::string displayName;
  std::string description;
};

// The local service manager, holding at most one open service (the agent's).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ScmResult connect() = 0;
  // True when the service exists and is now open; false when it does not exist.
  virtual Result<bool> open() = 0;
  // Creates it (own process, automatic start, errors ignored, LocalSystem) and keeps it open.
  virtual ScmResult create(const ServiceSpec& spec) = 0;
  virtual ScmResult setDescription(const std::string& description) = 0;
  // Display name, start type, error control, description, SID type none, no delayed start; and
  // the command line, so that an older service that ran from elsewhere now runs the copy.
  virtual ScmResult update(const ServiceSpec& spec) = 0;
  virtual ScmResult start() = 0;
  virtual ScmResult sendStop() = 0;
  virtual Result<ServiceRunState> query() = 0;
  virtual ScmResult remove() = 0;
  // Closes the service and the manager; called on every path once connect was tried.
  virtual void close() = 0;
};

using TextSink = std::function<void(std::string_view)>;

struct InstallDeps {
  std::function<bool()> elevated;
  std::function<Result<std::string>()> executablePath;
  // Where the copy goes (see installedExecutablePath).
  std::function<std::string(const std::string& exePath)> installTarget;
  // Copies the running executable there unless the same bytes are already in place.
  std::function<Status(const std::string& from, const std::string& to)> copyExecutable;
  ServiceManager* scm = nullptr;
  std::function<Result<EnsuredIdentity>()> ensureIdentity;
  TextSink out;
};

Status installWindowsService(const InstallDeps& deps);

struct UninstallDeps {
  std::function<bool()> elevated;
  ServiceManager* scm = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  TextSink out;
};

Status uninstallWindowsService(const UninstallDeps& deps);

struct ServiceSwitches {
  bool installService = false;
  bool uninstallService = false;
  bool setupServiceIdentity = false;
  bool service = false;
};

struct ServiceCommandDeps {
  std::function<Status()> install;
  std::function<Status()> uninstall;
  std::function<bool()> elevated;
  std::function<Result<EnsuredIdentity>()> ensureIdentity;
  std::function<Status()> runService;
  TextSink out;
  TextSink err;
};

// Acts on the first switch set, in the order of ServiceSwitches. Nothing when none is set;
// otherwise the exit status the process ends with.
std::optional<int> handleServiceCommand(const ServiceSwitches& switches,
                                        const ServiceCommandDeps& deps);

}  // namespace kestrava
