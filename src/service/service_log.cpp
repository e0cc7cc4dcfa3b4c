/*
 * Runs at the start of both the service and the logon-screen mode, before either logs: it prepares
 * the service folder and opens the service log there with a header naming the agent version.
 */
#include "service/service_log.h"

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "service/service_paths.h"

namespace kestrava {

std::string initServiceLog(const std::string& serviceDir, AccessHardener& hardener,
                           const std::string& agentVersion) {
  std::error_code ec;
  std::filesystem::create_directories(pathFromUtf8(serviceDir), ec);
  if (Status s = hardener.hardenFolder(serviceDir); !s) {
    logf("⚠️  pasta do serviço sem proteção: {}", s.error().message());
  }
  // The returned path is openLogFile's, so it is empty when that fell back to standard output.
  const std::string path = utf8FromPath(pathFromUtf8(serviceDir) / kServiceLogFile);
  return openLogFile({path}, fmt::format("==== Kestrava Agent {} — modo serviço/Winlogon ====",
                                         agentVersion));
}

}  // namespace kestrava
