#include "clipboard/clipboard.h"

#include <fmt/format.h>

#include "base/utf.h"
#include "clipboard/clipboard_text.h"

namespace kestrava {

namespace {
constexpr const char* kServiceMode = "área de transferência indisponível no modo serviço";
}  // namespace

HostPath PathRules::cleanPath(const HostPath& path) const {
  // WTF-8 keeps unpaired surrogates through the cleaning, which only looks at ASCII.
  return clean ? utf16FromWtf8(clean(wtf8FromUtf16(path))) : path;
}

Clipboard::Clipboard(ClipboardAccess& access, const HostFiles& files, PathRules rules,
                     bool logonScreen)
    : access_(access), files_(files), rules_(std::move(rules)), logonScreen_(logonScreen) {}

Result<std::string> Clipboard::readText() {
  if (logonScreen_) return Error(kServiceMode);
  Result<std::optional<std::u16string>> block = access_.readTextBlock();
  if (!block) return block.error();
  if (!block.value()) return std::string();
  return decodeClipboardText(*block.value());
}

Status Clipboard::writeText(std::string_view text) {
  if (logonScreen_) return Error(kServiceMode);
  Result<std::u16string> units = encodeClipboardText(text);
  if (!units) return units.error();
  const std::u16string& u = units.value();
  std::string bytes;
  bytes.reserve(u.size() * 2);
  for (char16_t c : u) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return access_.putBlock(ClipFormat::UnicodeText, bytes,
                          {"memória insuficiente para o texto", "falha ao preparar o texto"});
}

Result<FileList> Clipboard::readFiles() {
  if (logonScreen_) return Error(kServiceMode);
  return access_.readFileList();
}

Status Clipboard::writeFiles(const std::vector<HostPath>& paths) {
  if (logonScreen_) return Error(kServiceMode);
  if (paths.empty()) return Error("nenhum arquivo para copiar");
  if (paths.size() > kClipboardMaxFiles) {
    return Error(fmt::format("selecione no máximo {} arquivos", kClipboardMaxFiles));
  }
  std::vector<HostPath> cleaned;
  for (const HostPath& p : paths) {
    // A path with U+0000 would be cut short by the system: the list's own error names it.
    const std::optional<FileFacts> facts =
        p.find(u'\0') == HostPath::npos ? files_.details(p) : FileFacts{.regular = true};
    if (!facts || !facts->regular) {
      return Error("o arquivo não está disponível para colocar no clipboard");
    }
    cleaned.push_back(rules_.cleanPath(p));
  }
  Result<std::string> blob = dropFilesBlob(cleaned);
  if (!blob) return blob.error();
  return access_.putBlock(ClipFormat::FileDrop, blob.value(),
                          {"memória insuficiente para o arquivo",
                           "falha ao preparar a área de transferência"});
}

Result<HostPath> Clipboard::validateHostFile(std::string_view path) const {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error("arquivo não informado");
  constexpr const char* kMissing = "o arquivo não existe no cliente";
  // The system would read the path only up to the U+0000: another file than the one named.
  if (trimmed.find('\0') != std::string::npos) return Error(kMissing);
  // Relative paths would resolve against the agent's working folder (System32 for an agent the
  // service starts) and slip past the system-folder test; the file list needs them whole anyway.
  const std::optional<HostPath> full = files_.fullPath(utf16FromUtf8(trimmed));
  if (!full) return Error(kMissing);
  const HostPath cleaned = rules_.cleanPath(*full);
  if (rules_.isSystemPath && rules_.isSystemPath(wtf8FromUtf16(cleaned))) {
    return Error("pasta de sistema bloqueada");
  }
  const std::optional<FileFacts> facts = files_.details(cleaned);
  if (!facts || !facts->regular) return Error(kMissing);
  return cleaned;
}

}  // namespace kestrava
