#include "config/agent_config_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.h"
#include "base/files.h"
#include "config/data_dir.h"
#include "config/small_file.h"

namespace kestrava {

namespace {

namespace fs = std::filesystem;

// Takes a string member; null or absent leaves it empty. Any other type makes the file unreadable.
bool readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

Error unreadable(const std::string& reason) {
  return Error(fmt::format("configuração do agente ilegível: {}", reason));
}

}  // namespace

std::string agentConfigPath() { return utf8FromPath(pathFromUtf8(agentDataDir()) / kAgentConfigName); }

std::string legacyConfigPath() {
  std::string base = envVar("ProgramData");
  if (base.empty()) base = "C:\\ProgramData";
  return utf8FromPath(pathFromUtf8(base) / "TALVEX" / "Kestrava" / kAgentConfigName);
}

Result<LoadedConfigFile> loadConfigFile(SecretProtector& protector, const std::string& path) {
  fs::path p = pathFromUtf8(path);
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (st.type() == fs::file_type::not_found) return LoadedConfigFile{};

  Result<SmallFile> file = readSmallFile(p);
  if (!file) {
    // A file far larger than any configuration is not one: unreadable, like any other junk.
    if (file.error().message().starts_with("arquivo maior")) return unreadable(file.error().message());
    return file.error();
  }
  if (!file.value().found) return LoadedConfigFile{};
  const std::string text = std::move(file.value().bytes);

  std::string id, idEnc, keyEnc;
  bool enabled = false;
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_null()) {
      if (!doc.is_object()) return unreadable("o conteúdo não é um objeto JSON");
      if (!readString(doc, "id", id) || !readString(doc, "idEnc", idEnc) ||
          !readBool(doc, "unattendedEnabled", enabled) ||
          !readString(doc, "unattendedKeyEnc", keyEnc)) {
        return unreadable("membro com tipo inesperado");
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return unreadable(e.what());
  }

  LoadedConfigFile loaded;
  loaded.found = true;
  if (!idEnc.empty()) {
    Result<std::string> plain = unprotectSecret(protector, idEnc);
    if (!plain) {
      return Error(
          fmt::format("ID cifrado não pertence a este usuário: {}", plain.error().message()));
    }
    loaded.config.ID = std::move(plain).value();
  } else if (!id.empty()) {
    loaded.config.ID = id;
    loaded.legacyPlainID = true;
  }

  if (enabled && !keyEnc.empty()) {
    Result<std::string> key = unprotectSecret(protector, keyEnc);
    if (key) {
      loaded.config.UnattendedKey = std::move(key).value();
    } else {
      logf("⚠️  Senha do acesso não assistido não pôde ser decifrada para este usuário; modo "
           "desligado.");
      enabled = false;
    }
  }
  loaded.config.UnattendedEnabled = enabled;
  return loaded;
}

agentConfig loadAgentConfig(const AgentConfigFiles& files) {
  const std::string path = files.configPath();
  Result<LoadedConfigFile> own = loadConfigFile(*files.protector, path);
  if (!own) {
    logf("⚠️  Configuração deste usuário ignorada: {}", own.error().message());
    return {};
  }
  if (own.value().found && !own.value().config.ID.empty()) {
    if (own.value().legacyPlainID) {
      Status saved = saveAgentConfig(files, own.value().config);
      if (!saved) logf("⚠️  Não foi possível cifrar o ID existente: {}", saved.error().message());
    }
    return own.value().config;
  }

  const std::string legacy = files.legacyPath();
  if (legacy != path) {
    Result<LoadedConfigFile> old = loadConfigFile(*files.protector, legacy);
    if (old && old.value().found && !old.value().config.ID.empty() &&
        saveAgentConfig(files, old.value().config)) {
      // Any user can write the machine-wide folder: a file that stays there would hand the same
      // ID to every user who starts the agent. It is only taken once it is gone.
      const fs::path legacyFile = pathFromUtf8(legacy);
      std::error_code ec;
      const bool removed = files.removeFile ? files.removeFile(legacy) : (fs::remove(legacyFile, ec) && !ec);
      if (!removed) {
        logf("⚠️  Configuração antiga não adotada: não foi possível removê-la de {}.", legacy);
        // Back to what the user had: no file, or the file without an ID.
        if (own.value().found) {
          (void)saveAgentConfig(files, own.value().config);
        } else {
          fs::remove(pathFromUtf8(path), ec);
        }
        return {};
      }
      fs::remove(legacyFile.parent_path(), ec);  // only goes when nothing else is left in it
      logf("🔐 Identidade do agente migrada para o perfil do usuário (ID e senha cifrados).");
      return old.value().config;
    }
  }
  return {};
}

Status saveAgentConfig(const AgentConfigFiles& files, const agentConfig& config) {
  // Members are written in this fixed order; the older "id" member is never written again.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  if (!config.ID.empty()) {
    Result<std::string> idEnc = protectSecret(*files.protector, config.ID);
    if (!idEnc) return idEnc.error();
    record["idEnc"] = idEnc.value();
  }
  record["unattendedEnabled"] = config.UnattendedEnabled;
  if (config.UnattendedEnabled && !config.UnattendedKey.empty()) {
    Result<std::string> keyEnc = protectSecret(*files.protector, config.UnattendedKey);
    if (!keyEnc) return keyEnc.error();
    record["unattendedKeyEnc"] = keyEnc.value();
  }
  // Secrets are protected bytes in Base64, so invalid UTF-8 cannot reach the encoder.
  const std::string text = record.dump(2);

  const std::string path = files.configPath();
  const fs::path target = pathFromUtf8(path);
  const fs::path tmp = pathFromUtf8(path + ".tmp");
  // Held from creation to rename, so that two agents saving at once never mix their bytes in
  // one temporary file; the loser waits a moment, or fails with the old file untouched.
  Result<ExclusiveFile> file = ExclusiveFile::open(tmp);
  if (!file) return file.error();
  ExclusiveFile& f = file.value();
  if (Status s = f.write(text); !s) return s;
  if (Status s = f.flush(); !s) return s;

  // A full disk can leave a file that was created but holds nothing; it must not replace a
  // good configuration. (Dropped unrenamed, the temporary file is deleted.)
  Result<std::uint64_t> size = f.size();
  if (!size || size.value() == 0) return Error("gravação da configuração falhou (temporário vazio)");

  return f.renameOver(target);
}

}  // namespace kestrava
