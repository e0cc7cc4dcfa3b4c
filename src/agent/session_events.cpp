#include "agent/session_events.h"

#include <memory>

#include "input/input_routes.h"
#include "screen/screen_routes.h"
#include "security/auth_routes.h"

namespace kestrava {

using nlohmann::json;

EventRouter newSessionRouter(const SecurityManager& security) {
  return EventRouter([&security] { return security.IsAuthorized.load(); });
}

void wireSessionEvents(EventRouter& router, const SessionWiring& w) {
  SecurityManager& security = w.security;
  std::function<void(SessionContext&)> hostCaps;
  if (w.screen != nullptr) {
    hostCaps = [&security, screen = w.screen, facts = w.hostFacts](SessionContext& session) {
      sendHostCaps(session.writer(), security, *screen, facts);
    };
  }

  router.add(authRoutes({
      .security = security,
      .window = w.window,
      .sleep = w.authSleep,
      .sendHostCaps = hostCaps,
      .stopSound = w.stopSound,
  }));
  router.add({
      {"host:caps:request", Gate::Authorised, RunsOn::ReadLoop,
       [hostCaps](const json&, SessionContext& session) {
         if (hostCaps) hostCaps(session);
       }},
  });
  if (w.screen != nullptr) {
    addScreenRoutes(router, {
                                .screen = *w.screen,
                                .window = w.window,
                                .accessId = security.AccessID,
                                .authorised = [&security] { return security.IsAuthorized.load(); },
                                .fps = w.fps,
                            });
    if (w.injector != nullptr) {
      router.add(inputRoutes({
          .injector = *w.injector,
          .watchedBounds = [screen = w.screen] { return screen->CurrentBounds(); },
      }));
    }
  }

  if (w.clipboard != nullptr && w.clipboardOffer != nullptr && w.drops != nullptr) {
    addClipboardRoutes(router, {
                                   .clipboard = *w.clipboard,
                                   .offer = *w.clipboardOffer,
                                   .drops = *w.drops,
                                   .window = w.window,
                                   .accessId = security.AccessID,
                                   .authorised = [&security] { return security.IsAuthorized.load(); },
                                   .startDownload = w.startDownload,
                               });
  }

  // session:end from the window goes through the live session, whether or not a technician is
  // authorised; its write error is dropped.
  TransportRegisters& registers = w.registers;
  router.onSessionStart([&registers, id = security.AccessID](SessionContext& session) {
    registers.setSessionNotifier(
        [writer = std::weak_ptr<SessionWriter>(session.sharedWriter()), id](const std::string& reason) {
          if (auto live = writer.lock())
            (void)live->emitEvent("session:end", json{{"chamadoId", id}, {"reason", reason}});
        });
  });
  router.onSessionEnd([&registers, stopSound = w.stopSound] {
    registers.setSessionNotifier(nullptr);
    if (stopSound) stopSound();
  });
}

}  // namespace kestrava
