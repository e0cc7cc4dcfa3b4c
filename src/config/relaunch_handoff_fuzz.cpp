// The relaunch handoff file as an elevated start finds it, in any state. Consuming never keeps
// the file; what it yields has an ID and a key and survives its own encoding; the JSON reader
// and writer agree on every value they accept.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "config/relaunch_handoff.h"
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

const fs::path& workDir() {
  static const fs::path& dir = *[] {
    std::error_code ec;
    const fs::path tmp = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* d = new fs::path(tmp / ("kestrava-handoff-fuzz-" + std::to_string(getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace

// Input: the first byte chooses how the rest reaches the file: as it stands, or as the JSON
// text inside a valid protected blob (so that the decoder behind the unprotect is reached).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool wrap = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (std::optional<LaunchHandoff> direct = decodeLaunchHandoff(body)) {
    check(!direct->id.empty() && !direct->key.empty(), "a decoded handoff has an ID and a key");
    check(decodeLaunchHandoff(encodeLaunchHandoff(*direct)) == direct, "encoding decodes to itself");
  }

  const fs::path path = workDir() / kRelaunchHandoffName;
  {
    const std::string bytes = wrap ? base64Encode("kv1:" + std::string(body)) : std::string(body);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const LaunchHandoffFiles files{std::make_shared<MarkedProtector>(), [&] { return path.string(); }};
  std::optional<LaunchHandoff> got = consumeLaunchHandoff(files);
  std::error_code ec;
  check(!fs::exists(path, ec), "a consumed handoff is gone");
  check(fs::is_empty(workDir(), ec), "nothing is left beside it");
  if (got) {
    check(!got->id.empty() && !got->key.empty(), "a consumed handoff has an ID and a key");
    check(decodeLaunchHandoff(encodeLaunchHandoff(*got)) == got, "it survives its own encoding");
  }
  return 0;
}
