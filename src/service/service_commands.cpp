/*
 * Installs, removes and dispatches the Windows service through injected functions and a
 * ServiceManager, so that each system call can be faked. Installing checks elevation, copies the
 * running executable to the install target unless it already runs from there, creates or updates
 * the service, starts it and finally ensures and prints the machine identity. Uninstalling asks a
 * running service to stop, polls every 300 ms for up to 10 s, and removes it whether or not it
 * stopped. A ScmCloser built before connect guarantees that close runs on every return.
 */
#include "service/service_commands.h"

#include <fmt/format.h>

#include "service/service_paths.h"

namespace kestrava {

namespace {

// When the manager gives no text, the code is shown instead; code 5 with empty text reads "erro
// 5".
std::string scmText(const ScmResult& r) { return r.text.empty() ? fmt::format("erro {}", r.code) : r.text; }

// Every path out closes what connect opened.
struct ScmCloser {
  ServiceManager* scm;
  ~ScmCloser() { scm->close(); }
};

}  // namespace

Status installWindowsService(const InstallDeps& d) {
  if (!d.elevated()) return Error("execute como administrador (o serviço roda como LocalSystem)");
  Result<std::string> exe = d.executablePath();
  if (!exe) return exe.error();
  const std::string target = d.installTarget(exe.value());
  // When the executable already runs from the target, nothing is copied; the test with a
  // lower-case path of the same file expects no copy.
  if (!sameWindowsPath(exe.value(), target)) {
    if (Status s = d.copyExecutable(exe.value(), target); !s) {
      return Error(fmt::format("não foi possível copiar o agente para {}: {}", target,
                               s.error().message()));
    }
  }
  const ServiceSpec spec{serviceCommandLine(target), kServiceDisplayName, kServiceDescription};

  ScmCloser closer{d.scm};
  if (ScmResult r = d.scm->connect(); !r.ok()) {
    return Error(fmt::format("não foi possível falar com o gerenciador de serviços: {}", scmText(r)));
  }
  Result<bool> opened = d.scm->open();
  if (!opened) {
    return Error(fmt::format("não foi possível falar com o gerenciador de serviços: {}",
                             opened.error().message()));
  }
  // False means the service does not exist yet, so it is created; otherwise its configuration is
  // overwritten.
  if (!opened.value()) {
    ScmResult r = d.scm->create(spec);
    if (r.ok()) {
      r = d.scm->setDescription(spec.description);
      // A new service whose description failed is deleted again, and the error reported is the
      // description's.
      if (!r.ok()) d.scm->remove();
    }
    if (!r.ok()) return Error(fmt::format("não foi possível criar o serviço: {}", scmText(r)));
    d.out("Serviço instalado para iniciar no boot.\n");
  } else {
    if (ScmResult r = d.scm->update(spec); !r.ok()) {
      return Error(fmt::format("serviço já existe, mas a configuração não pôde ser atualizada: {}",
                               scmText(r)));
    }
    d.out("Serviço já instalado — configuração atualizada.\n");
  }
  // Code 1056 (already running) counts as success, so reinstalling over a running service goes on
  // to the identity step.
  if (ScmResult r = d.scm->start(); !r.ok() && r.code != kErrorServiceAlreadyRunning) {
    return Error(fmt::format("serviço instalado, mas não iniciou: {}", scmText(r)));
  }
  // The identity comes after the service is already installed and started, and a failure here
  // leaves the service in place.
  Result<EnsuredIdentity> identity = d.ensureIdentity();
  if (!identity) {
    return Error(fmt::format("serviço instalado, mas a identidade da máquina falhou: {}",
                             identity.error().message()));
  }
  d.out("\n");
  d.out(formatPrintedIdentity(identity.value().identity, identity.value().created));
  d.out("\nUso: o técnico conecta pelo ID acima com a senha fixa, mesmo na tela de login.\n"
        "Com um usuário logado, o agente daquele usuário é aberto automaticamente.\n");
  return {};
}

Status uninstallWindowsService(const UninstallDeps& d) {
  if (!d.elevated()) return Error("execute como administrador");
  ScmCloser closer{d.scm};
  if (ScmResult r = d.scm->connect(); !r.ok()) return Error(scmText(r));
  Result<bool> opened = d.scm->open();
  if (!opened) return Error(fmt::format("serviço não encontrado: {}", opened.error().message()));
  if (!opened.value()) {
    return Error(fmt::format("serviço não encontrado: {}", "o serviço não está instalado"));
  }
  Result<ServiceRunState> state = d.scm->query();
  // A failed query counts as not stopped, so stop is sent anyway.
  if (!state || state.value() != ServiceRunState::Stopped) {
    d.scm->sendStop();
    const auto deadline = d.now() + std::chrono::seconds(10);
    // Each pass sleeps 300 ms before it asks again; a stopped state or a failed query ends the
    // wait early.
    while (d.now() < deadline) {
      d.sleep(std::chrono::milliseconds(300));
      Result<ServiceRunState> s = d.scm->query();
      if (!s || s.value() == ServiceRunState::Stopped) break;
    }
  }
  // Removal is tried even when the service never reported stopped within the 10 s.
  if (ScmResult r = d.scm->remove(); !r.ok()) {
    return Error(fmt::format("não foi possível remover o serviço: {}", scmText(r)));
  }
  d.out("Serviço removido. A identidade da máquina foi mantida em ProgramData (apague se não "
        "quiser reutilizar).\n");
  return {};
}

std::optional<int> handleServiceCommand(const ServiceSwitches& sw, const ServiceCommandDeps& d) {
  // Prints the error with the prefix "Erro: " and gives exit status 1.
  auto failed = [&](const Error& e) {
    d.err(fmt::format("Erro: {}\n", e.message()));
    return 1;
  };
  if (sw.installService) {
    if (Status s = d.install(); !s) return failed(s.error());
    return 0;
  }
  if (sw.uninstallService) {
    if (Status s = d.uninstall(); !s) return failed(s.error());
    return 0;
  }
  // Elevation is checked here, because ensureIdentity does not check it itself, unlike install and
  // uninstall.
  if (sw.setupServiceIdentity) {
    if (!d.elevated()) {
      d.err("Erro: execute como administrador.\n");
      return 1;
    }
    Result<EnsuredIdentity> identity = d.ensureIdentity();
    if (!identity) return failed(identity.error());
    d.out(formatPrintedIdentity(identity.value().identity, identity.value().created));
    return 0;
  }
  if (sw.service) {
    if (Status s = d.runService(); !s) return failed(s.error());
    return 0;
  }
  // With no switch set, nothing is printed and no exit status is chosen.
  return std::nullopt;
}

}  // namespace kestrava
