/*
 * Builds the proc:list and proc:kill routes. Each handler runs listProcesses or killProcess on the
 * shared table and emits exactly one reply event carrying the access id under "chamadoId". A
 * failure becomes the reply's error text; the reply is still sent.
 */
#include "process/process_routes.h"

#include <memory>

#include "base/log.h"
#include "process/processes.h"

namespace kestrava {

using nlohmann::json;

std::vector<EventRoute> processRoutes(ProcessRouteDeps deps) {
  // The deps are moved into one shared const object that both lambdas capture, so it lives as long
  // as any route does; table is only a reference, so the caller's table must outlive the routes.
  auto d = std::make_shared<const ProcessRouteDeps>(std::move(deps));
  return {
      {"proc:list", Gate::Authorised, RunsOn::Task,
       [d](const json&, SessionContext& session) {
         auto list = listProcesses(d->table);
         // processes stays null on failure, so a failed list reply carries null rather than an
         // empty array, as ListErrorRepliesWithNullProcesses expects.
         json processes = nullptr;
         std::string error;
         if (list) {
           processes = json::array();
           for (const ProcessInfo& p : list.value()) processes.push_back(toJson(p));
         } else {
           error = list.error().message();
         }
         session.emit("proc:list_resp",
                      json{{"chamadoId", d->accessId}, {"processes", std::move(processes)}, {"error", error}});
       }},
      {"proc:kill", Gate::Authorised, RunsOn::Task,
       [d](const json& p, SessionContext& session) {
         // A missing, negative or textual pid comes back as 0, which killProcess refuses before
         // opening anything, so the reply still names pid 0.
         const std::uint32_t pid = pidFromPayload(p);
         const Status s = killProcess(d->table, pid);
         if (s) logf("🧹 Processo encerrado pelo técnico: PID {}", pid);
         else logf("❌ Falha ao encerrar PID {}: {}", pid, s.error().message());
         session.emit("proc:kill_resp", json{{"chamadoId", d->accessId},
                                             {"pid", pid},
                                             {"ok", s.ok()},
                                             {"error", s ? std::string() : s.error().message()}});
       }},
  };
}

}  // namespace kestrava
