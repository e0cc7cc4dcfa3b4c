// The machine identity of the logon-screen agent: an access ID and a fixed password, protected
// in machine scope and kept in the service folder, which only SYSTEM and the Administrators open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/agent_config.h"
#include "base/error.h"

namespace kestrava {

// Machine-scope protection (DPAPI with CRYPTPROTECT_LOCAL_MACHINE in the product). Errors carry
// only the system's reason.
class MachineProtector {
 public:
  virtual ~MachineProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// Gives a folder or file the owner and protected access list of the service folder. The
// identity's only real protection is this list, so a failure is reported, never ignored.
class AccessHardener {
 public:
  virtual ~AccessHardener() = default;
  virtual Status hardenFolder(const std::string& path) = 0;
  virtual Status hardenFile(const std::string& path) = 0;
};

Result<std::string> protectSecretMachine(MachineProtector& protector, std::string_view text);
Result<std::string> unprotectSecretMachine(MachineProtector& protector, std::string_view base64);

// The file's exact text: four lines.
std::string formatIdentityFile(std::string_view idEnc, std::string_view keyEnc);

struct IdentityFileFields {
  std::string idEnc;
  std::string keyEnc;
};
// Any JSON object with the two string members (a missing one reads as empty), after an optional
// UTF-8 byte-order mark. The error is the parser's reason.
Result<IdentityFileFields> parseIdentityFile(std::string_view bytes);

// Why loading failed. Only the kinds that mean "there is no usable identity here" let a new one
// replace the file: a read that failed for a passing reason must not throw away the identity the
// administrator already handed out.
enum class IdentityProblem { None, Missing, ReadFailed, Unparsable, Incomplete, Undecryptable };

struct LoadedIdentity {
  std::optional<agentConfig> identity;  // set when problem is None
  IdentityProblem problem = IdentityProblem::None;
  std::optional<Error> error;
};

struct EnsuredIdentity {
  agentConfig identity;
  bool created = false;
};

struct ServiceIdentityDeps {
  std::string serviceDir;
  std::shared_ptr<MachineProtector> protector;
  std::shared_ptr<AccessHardener> hardener;
  std::function<std::string()> newAccessId;
  std::function<std::string()> newFixedPassword;
};

class ServiceIdentityStore {
 public:
  explicit ServiceIdentityStore(ServiceIdentityDeps deps) : deps_(std::move(deps)) {}

  Status save(const agentConfig& identity);
  LoadedIdentity load();
  Result<agentConfig> loadOrError();
  Result<EnsuredIdentity> ensure();

  std::string identityPath() const;

 private:
  ServiceIdentityDeps deps_;
};

// The identity as the administrator reads it, on standard output.
std::string formatPrintedIdentity(const agentConfig& identity, bool created);

}  // namespace kestrava
