/*
 * Parses the agent's command line against a fixed table of text, integer and switch options,
 * writing each value into its AgentOptions field. The same table drives the usage text. Parsing
 * stops at the first non-option or at "--", and everything after goes into rest. Failures come
 * back as a UsageError result with a Portuguese message, not as exceptions. The fps range is
 * checked only after every option has been read.
 */
#include "agent/options.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace kestrava {

namespace {

enum class Kind { Text, Integer, Switch };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
};

// Registration order; also the order of the usage text.
constexpr OptionSpec kOptions[] = {
    {"server", Kind::Text, "Servidor Kestrava Host"},
    {"id", Kind::Text, "ID de Acesso Único (deixe vazio para gerar)"},
    {"key", Kind::Text, "Senha de Acesso (deixe vazio para gerar)"},
    {"quality", Kind::Integer, "Qualidade da imagem JPEG (1-100)"},
    {"fps", Kind::Integer, "Taxa de quadros por segundo"},
    {"audiotest", Kind::Switch, "Testa a captura de áudio por 3s e encerra"},
    {"relaunch", Kind::Switch, "Assume a sessão de um relançamento elevado (handoff DPAPI)"},
    {"winlogon", Kind::Switch, "Modo headless da tela de login (uso interno do serviço)"},
    {"service", Kind::Switch, "Executa como serviço Windows (uso interno do SCM)"},
    {"install-service", Kind::Switch, "Instala o serviço Windows (requer administrador)"},
    {"uninstall-service", Kind::Switch, "Remove o serviço Windows (requer administrador)"},
    {"setup-service-identity", Kind::Switch,
     "Cria/recupera a identidade administrativa da máquina"},
};

// A linear, case-sensitive match on the exact name. h and help are not in the table; the caller
// handles them when the lookup fails.
const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Only these twelve spellings are accepted; anything else, such as yes or an empty value, becomes
// a usage error in the caller.
std::optional<bool> parseSwitch(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

// A leading plus is stripped because from_chars rejects it, so "+30" gives 30. The whole text must
// be consumed, so "12fps" fails. An empty value, or "+" alone, fails too, and so does a value
// outside long long's range.
std::optional<long long> parseInteger(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// Unmatched names are ignored; the caller passes only the names its table entry gives this kind.
void assignText(AgentOptions& o, std::string_view name, std::string value) {
  if (name == "server") o.server = std::move(value);
  else if (name == "id") o.id = std::move(value);
  else if (name == "key") o.key = std::move(value);
}

void assignInteger(AgentOptions& o, std::string_view name, long long value) {
  if (name == "quality") o.quality = value;
  else if (name == "fps") o.fps = value;
}

void assignSwitch(AgentOptions& o, std::string_view name, bool value) {
  if (name == "audiotest") o.audiotest = value;
  else if (name == "relaunch") o.relaunch = value;
  else if (name == "winlogon") o.winlogon = value;
  else if (name == "service") o.service = value;
  else if (name == "install-service") o.installService = value;
  else if (name == "uninstall-service") o.uninstallService = value;
  else if (name == "setup-service-identity") o.setupServiceIdentity = value;
}

// Returns a fresh result, so any options read before the error are discarded.
ParsedCommandLine usageError(std::string message) {
  ParsedCommandLine r;
  r.outcome = ParsedCommandLine::Outcome::UsageError;
  r.error = std::move(message);
  return r;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultServer) {
  ParsedCommandLine result;
  AgentOptions& o = result.options;
  o.server = defaultServer;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone dash, or a word without a leading dash, stops option parsing; that argument and all
    // later ones go to rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and plain words end the options
    std::string_view body = arg.substr(1);
    // The single-dash and double-dash forms of a name are treated the same.
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    // Rejects forms such as ---x or -=v, where no name follows the dashes.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return usageError(fmt::format("opção mal formada: {}", arg));
    std::string_view name = body;
    std::optional<std::string_view> inlineValue;
    // Only the first = splits the argument, so -key=a=b gives key the value a=b.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      // Help returns at once, so arguments after it are never checked.
      if (name == "h" || name == "help") {
        result.outcome = ParsedCommandLine::Outcome::Help;
        return result;
      }
      return usageError(fmt::format("opção desconhecida: -{}", name));
    }
    // A switch takes a value only from -name=value and never consumes the next argument. So
    // "-relaunch false" sets relaunch to true and leaves false as the first entry of rest.
    if (option->kind == Kind::Switch) {
      bool value = true;
      if (inlineValue) {
        auto parsed = parseSwitch(*inlineValue);
        if (!parsed)
          return usageError(
              fmt::format("valor inválido \"{}\" para a opção -{}", *inlineValue, name));
        value = *parsed;
      }
      assignSwitch(o, name, value);
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = std::string(*inlineValue);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usageError(fmt::format("a opção -{} precisa de um valor", name));
    }
    if (option->kind == Kind::Integer) {
      auto parsed = parseInteger(value);
      if (!parsed)
        return usageError(fmt::format("valor inválido \"{}\" para a opção -{}", value, name));
      assignInteger(o, name, *parsed);
    } else {
      assignText(o, name, std::move(value));
    }
  }
  for (; i < args.size(); ++i) o.rest.push_back(args[i]);
  // The limits apply to the final value. The default 12 passes, and when -fps appears twice only
  // the later value is checked.
  if (o.fps < 1) return usageError(fmt::format("-fps deve ser pelo menos 1 (recebido {})", o.fps));
  // Past this a frame period shrinks toward nothing and the frame task would only spin a core.
  if (o.fps > kMaxFps)
    return usageError(fmt::format("-fps deve ser no máximo {} (recebido {})", kMaxFps, o.fps));
  return result;
}

std::optional<std::string> modeConflict(const AgentOptions& o) {
  // A service command decides the run before the mode is chosen.
  if (o.installService || o.uninstallService || o.setupServiceIdentity || o.service) return std::nullopt;
  // The logon-screen agent's identity is the machine's own; a handoff left in a user's folder
  // must never replace it.
  if (o.winlogon && o.relaunch) return "as opções -winlogon e -relaunch não podem ser usadas juntas";
  return std::nullopt;
}

// Each integer option shows 12 when it is fps and 65 otherwise, the same defaults as in
// AgentOptions; only server shows its default among the text options.
std::string usageText(const std::string& program, const std::string& defaultServer) {
  std::string out = fmt::format("Uso de {}:\n", program);
  for (const auto& o : kOptions) {
    switch (o.kind) {
      case Kind::Text:
        out += fmt::format("  -{} texto\n    \t{}", o.name, o.help);
        if (std::string_view(o.name) == "server")
          out += fmt::format(" (padrão \"{}\")", defaultServer);
        break;
      case Kind::Integer:
        out += fmt::format("  -{} inteiro\n    \t{} (padrão {})", o.name, o.help,
                           std::string_view(o.name) == "fps" ? 12 : 65);
        break;
      case Kind::Switch:
        out += fmt::format("  -{}\n    \t{}", o.name, o.help);
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace kestrava
