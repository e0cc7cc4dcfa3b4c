/*
 * Hands the server, ID and key to an elevated copy of the agent so that the copy can take them
 * exactly once. Writing turns the values into compact JSON, seals and Base64-encodes them through
 * the secret protector, and moves them onto the handoff path through a fresh temporary file and a
 * replacing rename. Consuming first claims the file with claimSmallFile, so the file is gone
 * before any check runs. It then refuses a file by age, unprotects the trimmed text and decodes
 * the JSON. discardLaunchHandoff clears the file, its temporary twin and any claim names left
 * behind.
 */
#include "config/relaunch_handoff.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/files.h"
#include "base/log.h"
#include "config/data_dir.h"
#include "config/small_file.h"

namespace kestrava {

namespace {

namespace fs = std::filesystem;

// This must match the suffix that the POSIX claimSmallFile adds (".claim-" followed by hex
// digits), or discardLaunchHandoff will miss its leftovers.
constexpr std::string_view kClaimInfix = ".claim-";

// Strips ASCII white space at both ends, so a blob saved as "  ...\r\n" still decodes as Base64.
std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}


}  // namespace

std::string relaunchHandoffPath() {
  return utf8FromPath(pathFromUtf8(agentDataDir()) / kRelaunchHandoffName);
}

std::string encodeLaunchHandoff(const LaunchHandoff& handoff) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["server"] = handoff.server;
  doc["id"] = handoff.id;
  doc["key"] = handoff.key;
  // The values come from the command line; an invalid byte must not stop the relaunch.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LaunchHandoff> decodeLaunchHandoff(std::string_view json) {
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // check below.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  LaunchHandoff h;
  const std::pair<const char*, std::string*> fields[] = {{"server", &h.server}, {"id", &h.id}, {"key", &h.key}};
  for (auto [name, out] : fields) {
    auto it = doc.find(name);
    // A missing or null member keeps its empty default. Only id and key must be non-empty at the
    // end, so a null id is still refused.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (h.id.empty() || h.key.empty()) return std::nullopt;
  return h;
}

Status writeLaunchHandoff(const LaunchHandoffFiles& files, const LaunchHandoff& handoff) {
  Result<std::string> blob = protectSecret(*files.protector, encodeLaunchHandoff(handoff));
  if (!blob) return blob.error();
  // An empty blob would produce a file that unprotectSecret always refuses.
  if (blob.value().empty()) return Error("handoff de elevação vazio");

  const fs::path target = pathFromUtf8(files.path());
  const fs::path tmp = pathFromUtf8(files.path() + ".tmp");
  std::error_code ec;
  // writeNewFile refuses an existing name, so a leftover is removed first. fs::remove deletes a
  // symbolic link itself, not its target.
  fs::remove(tmp, ec);
  if (Status s = writeNewFile(tmp, blob.value()); !s) return s;
  if (fs::file_size(tmp, ec) == 0 || ec) {
    fs::remove(tmp, ec);
    return Error("handoff de elevação vazio");
  }
  // Only a complete, flushed file takes the handoff name. If the rename fails, the temporary copy
  // is removed as well.
  if (!renameReplacing(tmp, target)) {
    Error e(fmt::format("rename {} {}: falhou", utf8FromPath(tmp), utf8FromPath(target)));
    fs::remove(tmp, ec);
    return e;
  }
  return Status::Ok();
}

std::optional<LaunchHandoff> consumeLaunchHandoff(const LaunchHandoffFiles& files) {
  Result<std::optional<ClaimedFile>> claim = claimSmallFile(pathFromUtf8(files.path()));
  if (!claim || !claim.value()) return std::nullopt;
  const ClaimedFile& file = *claim.value();

  const auto age = std::chrono::system_clock::now() - file.written;
  // The check works in both directions. A file written 11 minutes ago is refused, and so is a
  // timestamp more than 10 minutes in the future.
  if (age > kLaunchHandoffMaxAge || age < -kLaunchHandoffMaxAge) {
    logf("⚠️  Handoff de elevação antigo demais (mais de 10 minutos); descartado.");
    return std::nullopt;
  }

  Result<std::string> json = unprotectSecret(*files.protector, trimmed(file.bytes));
  if (!json) {
    logf("⚠️  Handoff de elevação não pôde ser decifrado: {}", json.error().message());
    return std::nullopt;
  }
  return decodeLaunchHandoff(json.value());
}

void discardLaunchHandoff(const LaunchHandoffFiles& files) {
  const fs::path path = pathFromUtf8(files.path());
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(pathFromUtf8(files.path() + ".tmp"), ec);
  // Claims whose removal failed: private to a start that is over.
  const std::string prefix = utf8FromPath(path.filename()) + std::string(kClaimInfix);
  // The iteration stops at the first directory error. Removal failures on single entries are
  // ignored.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (utf8FromPath(it->path().filename()).starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace kestrava
