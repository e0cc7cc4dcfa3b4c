/*
 * Stores the machine identity (access ID and fixed password) as a small JSON file whose two values
 * are machine-protected blobs written in base64. Saving protects both values through the
 * MachineProtector, writes a temporary sibling, renames it into place and hardens the folder and
 * the file through the AccessHardener. Loading reads, parses, checks for empty fields and
 * decrypts, and sorts each failure into an IdentityProblem. ensure builds on load: it keeps a
 * usable identity, stops on a read failure, and otherwise generates and saves a new one. The
 * protector, hardener, folder and generators all come from ServiceIdentityDeps, and the store
 * keeps no other state.
 */
#include "service/service_identity.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base64.h"
#include "base/files.h"
#include "service/service_paths.h"

namespace kestrava {

namespace fs = std::filesystem;

// Protects the text, then base64-encodes the blob so it can sit in a JSON string; a protector
// error is wrapped with the system's reason.
Result<std::string> protectSecretMachine(MachineProtector& protector, std::string_view text) {
  // Empty text never reaches the protector and stays empty, so an empty secret is saved as an
  // empty field, which load later reports as Incomplete.
  if (text.empty()) return std::string();
  Result<std::string> blob = protector.Protect(text);
  if (!blob) return Error(fmt::format("DPAPI máquina (proteger) falhou: {}", blob.error().message()));
  return base64Encode(blob.value());
}

Result<std::string> unprotectSecretMachine(MachineProtector& protector, std::string_view base64) {
  std::optional<std::string> blob = base64Decode(base64);
  // load already rejects empty fields, so this check catches text that decodes to nothing or not
  // at all, such as "====" or "!!" in the tests.
  if (!blob || blob->empty()) return Error("segredo da máquina inválido");
  Result<std::string> plain = protector.Unprotect(*blob);
  if (!plain) {
    return Error(fmt::format("DPAPI máquina (decifrar) falhou: {}", plain.error().message()));
  }
  return std::move(plain).value();
}

std::string formatIdentityFile(std::string_view idEnc, std::string_view keyEnc) {
  // Base64 needs no escaping, but the values are written as JSON strings all the same.
  return fmt::format("{{\n  \"idEnc\": {},\n  \"keyEnc\": {}\n}}\n",
                     nlohmann::json(std::string(idEnc)).dump(),
                     nlohmann::json(std::string(keyEnc)).dump());
}

// A member that is absent or null leaves its field empty; a member of any other non-string type
// fails the whole parse, e.g. {"idEnc": 5} gives "o campo idEnc não é um texto".
Result<IdentityFileFields> parseIdentityFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // With exceptions off, malformed input comes back as a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("JSON inválido");
  if (!doc.is_object()) return Error("o conteúdo não é um objeto JSON");
  IdentityFileFields fields;
  // Each pair joins a member name to the field it fills, so both members go through the same
  // checks.
  for (auto [name, out] : {std::pair{"idEnc", &fields.idEnc}, std::pair{"keyEnc", &fields.keyEnc}}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(fmt::format("o campo {} não é um texto", name));
    *out = it->get<std::string>();
  }
  return fields;
}

// Joins through filesystem paths and back, so a UTF-8 folder name keeps its characters on either
// side.
std::string ServiceIdentityStore::identityPath() const {
  return utf8FromPath(pathFromUtf8(deps_.serviceDir) / kServiceIdentityFile);
}

// The steps run in a fixed order: the folder exists and is hardened before any secret is written
// into it, and the target is touched only after the temporary file has been written and flushed.
Status ServiceIdentityStore::save(const agentConfig& identity) {
  const fs::path dir = pathFromUtf8(deps_.serviceDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Error(fmt::format("não foi possível criar a pasta do serviço: {}", ec.message()));
  }
  // A hardening failure stops the save before either secret is protected or written.
  if (Status s = deps_.hardener->hardenFolder(deps_.serviceDir); !s) {
    return Error(fmt::format("não foi possível proteger a pasta do serviço: {}", s.error().message()));
  }
  Result<std::string> idEnc = protectSecretMachine(*deps_.protector, identity.ID);
  if (!idEnc) return idEnc.error();
  Result<std::string> keyEnc = protectSecretMachine(*deps_.protector, identity.UnattendedKey);
  if (!keyEnc) return keyEnc.error();

  // Writing to "<target>.tmp" and renaming only at the end means a failure before the rename
  // leaves any earlier identity file as it was.
  const fs::path target = pathFromUtf8(identityPath());
  fs::path tmp = target;
  tmp += ".tmp";
  Result<ExclusiveFile> file = ExclusiveFile::open(tmp);
  if (!file) return file.error();
  if (Status s = file.value().write(formatIdentityFile(idEnc.value(), keyEnc.value())); !s) {
    return s;
  }
  if (Status s = file.value().flush(); !s) return s;
  Result<std::uint64_t> size = file.value().size();
  // Dropping the file deletes it.
  if (!size || size.value() == 0) return Error("gravação da identidade da máquina falhou");
  if (Status s = file.value().renameOver(target); !s) return s;
  if (Status s = deps_.hardener->hardenFile(utf8FromPath(target)); !s) {
    return Error(
        fmt::format("não foi possível proteger a identidade da máquina: {}", s.error().message()));
  }
  return {};
}

// Missing is chosen only when status reports not_found; a status error, a file that will not open,
// a directory in its place or an interrupted read are all ReadFailed, which ensure will not
// overwrite.
LoadedIdentity ServiceIdentityStore::load() {
  const fs::path path = pathFromUtf8(identityPath());
  auto fail = [](IdentityProblem problem, std::string message) {
    return LoadedIdentity{std::nullopt, problem, Error(std::move(message))};
  };
  auto notConfigured = [](std::string_view reason) {
    return fmt::format(
        "identidade da máquina não configurada (rode -install-service como administrador): {}",
        reason);
  };
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    return fail(IdentityProblem::Missing, notConfigured("o arquivo não existe"));
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    // Opening alone does not rule out a directory, so the status type is checked too; the
    // ReadFailed test puts a folder at the file's path.
    if (ec || !in.is_open() || fs::is_directory(st)) {
      return fail(IdentityProblem::ReadFailed,
                  notConfigured(ec ? ec.message() : "o arquivo não pôde ser lido"));
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return fail(IdentityProblem::ReadFailed, notConfigured("leitura interrompida"));
  }
  Result<IdentityFileFields> fields = parseIdentityFile(bytes);
  if (!fields) {
    return fail(IdentityProblem::Unparsable,
                fmt::format("identidade da máquina ilegível: {}", fields.error().message()));
  }
  // Empty fields are caught before decryption, so a missing member reads as Incomplete rather than
  // Undecryptable.
  if (fields.value().idEnc.empty() || fields.value().keyEnc.empty()) {
    return fail(IdentityProblem::Incomplete, "identidade da máquina incompleta");
  }
  Result<std::string> id = unprotectSecretMachine(*deps_.protector, fields.value().idEnc);
  // Decryption errors are returned as they are, without the "not configured" wording the read
  // failures get.
  if (!id) return {std::nullopt, IdentityProblem::Undecryptable, id.error()};
  Result<std::string> key = unprotectSecretMachine(*deps_.protector, fields.value().keyEnc);
  if (!key) return {std::nullopt, IdentityProblem::Undecryptable, key.error()};
  // The middle field is always true for a loaded identity.
  return {agentConfig{id.value(), true, key.value()}, IdentityProblem::None, std::nullopt};
}

// Dereferences the error whenever there is no identity; load sets exactly one of the two on each
// path.
Result<agentConfig> ServiceIdentityStore::loadOrError() {
  LoadedIdentity loaded = load();
  if (loaded.identity) return *loaded.identity;
  return *loaded.error;
}

// ensure calls newAccessId and newFixedPassword, so it needs a store built with both generators
// set.
Result<EnsuredIdentity> ServiceIdentityStore::ensure() {
  LoadedIdentity loaded = load();
  // An identity whose ID decrypts to empty text counts as unusable and is replaced like a missing
  // one.
  if (loaded.identity && !loaded.identity->ID.empty()) return EnsuredIdentity{*loaded.identity, false};
  // Only ReadFailed stops here; Missing, Unparsable, Incomplete and Undecryptable all fall through
  // to a new identity.
  if (loaded.problem == IdentityProblem::ReadFailed) return *loaded.error;
  agentConfig fresh{deps_.newAccessId(), true, deps_.newFixedPassword()};
  if (Status s = save(fresh); !s) return s.error();
  return EnsuredIdentity{fresh, true};
}

// Prints the password in clear text; created only picks the heading line.
std::string formatPrintedIdentity(const agentConfig& identity, bool created) {
  return fmt::format(
      "{}\n  ID de Acesso : {}\n  Senha fixa   : {}\nGuarde a senha fora da máquina. Ela fica "
      "cifrada com DPAPI da máquina (SYSTEM/Administradores).\n",
      created ? "Identidade da máquina criada (modo administrativo, sem usuário logado):"
              : "Identidade da máquina já existente (modo administrativo, sem usuário logado):",
      identity.ID, identity.UnattendedKey);
}

}  // namespace kestrava
