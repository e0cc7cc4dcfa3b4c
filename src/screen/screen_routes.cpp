#include "screen/screen_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log.h"
#include "screen/frame_loop.h"
#include "session/event_fields.h"
#include "session/senders.h"

namespace kestrava {

using nlohmann::json;

namespace {

void monitorSet(const ScreenRouteDeps& d, const json& p, SessionContext& session) {
  // Whole number; kept inside 64 bits so that any index is refused by name.
  const long long index =
      static_cast<long long>(std::clamp(std::trunc(fieldNumber(p, "index")), -9.0e18, 9.0e18));
  std::string error;
  if (Status s = d.screen.SetMonitor(index); !s) {
    error = s.error().message();
    logf("❌ Monitor recusado: {}", error);
  } else {
    logf("🖥️  Monitor do host alterado para o índice {}", index);
    if (index != 0)
      d.window.ShowAgentNotice(fmt::format("O técnico está visualizando o Monitor {}", index + 1),
                               true);
    else
      d.window.ShowAgentNotice("O técnico voltou a visualizar o monitor principal", false);
  }
  session.emit("host:monitor", json{{"chamadoId", d.accessId},
                                    {"error", error},
                                    {"index", d.screen.ActiveMonitor()},
                                    {"monitors", d.screen.Monitors()}});
}

}  // namespace

void addScreenRoutes(EventRouter& router, ScreenRouteDeps deps) {
  auto d = std::make_shared<const ScreenRouteDeps>(std::move(deps));
  router.add({
      {"host:monitor:set", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext& s) { monitorSet(*d, p, s); }},
  });
  router.onSessionStart([d](SessionContext& session) {
    session.startTask([d, writer = session.sharedWriter()](std::stop_token stop) {
      runFrameLoop(d->fps, stop, d->authorised, d->screen,
                   [&writer](std::string_view packet) { return sendScreenFrame(*writer, packet); });
    });
  });
}

}  // namespace kestrava
