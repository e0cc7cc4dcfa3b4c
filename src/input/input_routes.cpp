#include "input/input_routes.h"

#include <memory>

#include "input/input_events.h"
#include "session/event_fields.h"

namespace kestrava {

using nlohmann::json;

std::vector<EventRoute> inputRoutes(InputRouteDeps deps) {
  auto d = std::make_shared<const InputRouteDeps>(std::move(deps));
  return {
      {"webrtc:signal", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext&) {
         if (fieldText(p, "type") != "remote_input") return;
         static const json kNoPayload = json::object();
         auto it = p.find("payload");
         const json& payload = it != p.end() && it->is_object() ? *it : kNoPayload;
         d->input.post([payload = json(payload), bounds = d->watchedBounds()](InputInjector& in) {
           handleInputEvent(payload, bounds, in);
         });
       }},
  };
}

}  // namespace kestrava
