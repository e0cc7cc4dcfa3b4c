// The agent's command line (the service and the elevated relaunch pass one back to it). Input:
// the arguments, separated by NUL bytes. A command line either runs with values inside their
// limits, asks for help, or is refused with a reason; a running one parses the same when its
// options are written back in the "-name=value" form.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;

using kestrava::fuzz::check;

std::vector<std::string> written(const AgentOptions& o) {
  auto flag = [](const char* name, bool v) { return fmt::format("-{}={}", name, v ? "true" : "false"); };
  std::vector<std::string> a{"-server=" + o.server, "-id=" + o.id, "-key=" + o.key,
                             fmt::format("-quality={}", o.quality), fmt::format("-fps={}", o.fps),
                             flag("audiotest", o.audiotest), flag("relaunch", o.relaunch),
                             flag("winlogon", o.winlogon), flag("service", o.service),
                             flag("install-service", o.installService),
                             flag("uninstall-service", o.uninstallService),
                             flag("setup-service-identity", o.setupServiceIdentity), "--"};
  a.insert(a.end(), o.rest.begin(), o.rest.end());
  return a;
}

bool same(const AgentOptions& a, const AgentOptions& b) {
  return a.server == b.server && a.id == b.id && a.key == b.key && a.quality == b.quality &&
         a.fps == b.fps && a.audiotest == b.audiotest && a.relaunch == b.relaunch &&
         a.winlogon == b.winlogon && a.service == b.service && a.installService == b.installService &&
         a.uninstallService == b.uninstallService &&
         a.setupServiceIdentity == b.setupServiceIdentity && a.rest == b.rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }

  const ParsedCommandLine r = parseCommandLine(args, "default.host:443");
  using Outcome = ParsedCommandLine::Outcome;
  switch (r.outcome) {
    case Outcome::Run: {
      check(r.error.empty(), "no reason when it runs");
      check(r.options.fps >= 1 && r.options.fps <= kMaxFps, "fps within its limits");
      const ParsedCommandLine again = parseCommandLine(written(r.options), "other:1");
      check(again.outcome == Outcome::Run && same(again.options, r.options),
            "the options written back parse the same");
      break;
    }
    case Outcome::UsageError:
      check(!r.error.empty(), "a refusal says why");
      break;
    case Outcome::Help:
      break;
  }
  return 0;
}
