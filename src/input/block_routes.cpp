#include "input/block_routes.h"

#include "base/log.h"
#include "session/event_fields.h"

namespace kestrava {

using nlohmann::json;

std::vector<EventRoute> blockRoutes(InputBlock& block) {
  return {
      {"block_input:heartbeat", Gate::Open, RunsOn::ReadLoop,
       [&block](const json&, SessionContext&) { block.UpdateHeartbeat(); }},
      {"block_input:set", Gate::Authorised, RunsOn::ReadLoop,
       [&block](const json& p, SessionContext&) {
         const bool want = fieldFlag(p, "blocked");
         const bool result = block.SetBlockInput(want);
         logf("🔒 Bloqueio de entradas: {} (Resultado: {})\n", want, result);
       }},
  };
}

}  // namespace kestrava
