// The machine identity file as found on disk, in any state: reading never fails for a reason
// that would keep an old identity (the file is there and readable), a file that parses writes
// back to the same fields, and whatever was there, ensuring leaves an identity that loads.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "fuzz_check.h"
#include "service/service_identity.h"

namespace {

using namespace kestrava;
namespace fs = std::filesystem;
using kestrava::fuzz::check;

// Protect prefixes "m1:" and Unprotect strips it, so a fuzzed field decrypts only when its base64
// decodes to text starting with that prefix; "m1:" alone gives an empty ID, which ensure replaces.
class MarkedProtector final : public MachineProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override { return "m1:" + std::string(plain); }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (!blob.starts_with("m1:")) return Error("outra máquina");
    return std::string(blob.substr(3));
  }
};

class NoopHardener final : public AccessHardener {
 public:
  Status hardenFolder(const std::string&) override { return {}; }
  Status hardenFile(const std::string&) override { return {}; }
};

// The path is allocated and never destroyed, so the exit handler can still read it after static
// objects are torn down; the process ID keeps parallel fuzzing processes apart, and /dev/shm keeps
// the frequent writes in memory when it exists.
const fs::path& workDir() {
  static const fs::path& dir = *[] {
    std::error_code ec;
    const fs::path tmp = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* p = new fs::path(tmp / ("kestrava-identity-fuzz-" + std::to_string(getpid())));
    fs::create_directories(*p);
    std::atexit([] { std::error_code e; fs::remove_all(workDir(), e); });
    return p;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Only inputs that parse are round-tripped; the written form must give back equal fields,
  // including strings that need JSON escaping.
  if (Result<IdentityFileFields> f = parseIdentityFile(input)) {
    Result<IdentityFileFields> again =
        parseIdentityFile(formatIdentityFile(f.value().idEnc, f.value().keyEnc));
    check(again.ok() && again.value().idEnc == f.value().idEnc &&
              again.value().keyEnc == f.value().keyEnc,
          "a parsed file writes back to the same fields");
  }

  // The file is rewritten raw for every input, truncating the previous one, under the name the
  // store reads, so load always finds an existing readable file.
  ServiceIdentityStore store({utf8FromPath(workDir()), std::make_shared<MarkedProtector>(),
                              std::make_shared<NoopHardener>(), [] { return std::string("100-200-300"); },
                              [] { return std::string("abcd-efgh-jkmn-pqrs"); }});
  { std::ofstream(workDir() / "service-identity.json", std::ios::binary | std::ios::trunc) << input; }
  // Because the file was just written, only the content-based problems may appear here.
  const LoadedIdentity loaded = store.load();
  check(loaded.problem != IdentityProblem::ReadFailed && loaded.problem != IdentityProblem::Missing,
        "a readable file is never a read failure");
  check(loaded.identity.has_value() == (loaded.problem == IdentityProblem::None),
        "an identity exactly when there is no problem");
  check(loaded.identity.has_value() != loaded.error.has_value(), "an identity or an error");
  // Whatever the content, ensure must end with a saved identity, which the next load returns
  // unchanged.
  Result<EnsuredIdentity> ensured = store.ensure();
  check(ensured.ok(), "ensure succeeds on any readable file");
  Result<agentConfig> after = store.loadOrError();
  check(after.ok() && after.value() == ensured.value().identity, "the ensured identity loads");
  // Mirrors ensure's own test: only a loaded identity with a non-empty ID must survive untouched.
  if (loaded.identity && !loaded.identity->ID.empty()) {
    check(!ensured.value().created && ensured.value().identity == *loaded.identity,
          "a usable identity is kept");
  }
  return 0;
}
