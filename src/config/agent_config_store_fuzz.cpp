// The per-user configuration file and the legacy machine-wide file as found on disk, in any
// state. Loading never fails; what was loaded saves to a file that loads to the same values.
// Input: the user's file, then (after the first NUL byte, if any) the legacy file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "config/agent_config_store.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;
namespace fs = std::filesystem;

using kestrava::fuzz::check;

// Blobs that only this "user" opens: a marker, then the plain text.
class MarkedProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override { return "kv1:" + std::string(plain); }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (!blob.starts_with("kv1:")) return Error("outro usuário");
    return std::string(blob.substr(4));
  }
};

// One folder per process, removed at exit (never destroyed, so the exit handler can read it).
const fs::path& workDir() {
  static const fs::path& dir = *[] {
    // Memory-backed when the system has it: the files are rewritten for every input.
    std::error_code ec;
    const fs::path tmp = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* d = new fs::path(tmp / ("kestrava-config-fuzz-" + std::to_string(getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    });
    return d;
  }();
  return dir;
}

void writeOrRemove(const fs::path& p, std::string_view content, bool present) {
  std::error_code ec;
  fs::remove(p, ec);
  if (!present) return;
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view own = input.substr(0, nul);
  const std::string_view legacy = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const fs::path dir = workDir();
  const std::string ownPath = (dir / "kestrava-agent.json").string();
  const std::string legacyPath = (dir / "legacy" / "kestrava-agent.json").string();
  const std::string againPath = (dir / "again.json").string();
  fs::create_directories(dir / "legacy");
  writeOrRemove(ownPath, own, !own.empty());
  writeOrRemove(legacyPath, legacy, nul != std::string_view::npos);

  auto protector = std::make_shared<MarkedProtector>();
  const AgentConfigFiles files{protector, [&] { return ownPath; }, [&] { return legacyPath; }};
  const agentConfig loaded = loadAgentConfig(files);
  if (!loaded.UnattendedKey.empty()) check(loaded.UnattendedEnabled, "a kept key is an enabled one");

  const AgentConfigFiles again{protector, [&] { return againPath; }, [&] { return againPath; }};
  check(bool(saveAgentConfig(again, loaded)), "a loaded configuration saves");
  auto reread = loadConfigFile(*protector, againPath);
  check(reread && reread.value().found && !reread.value().legacyPlainID, "the saved file loads");
  check(reread.value().config == loaded, "and holds the same values");
  return 0;
}
