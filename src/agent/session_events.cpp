/*
 * Builds the agent's per-session event router and registers every subsystem's routes on it.
 * newSessionRouter gates routes on the security manager's IsAuthorized flag, which is read at each
 * check. wireSessionEvents takes a SessionWiring in which most subsystems are optional pointers:
 * each route group is added only when its subsystem is present. Several closures (stop sound, send
 * host caps, start a download) get defaults built from whatever is present. It also hooks session
 * start and end: start points the transport registers' session-end notifier at the live session's
 * writer, and end clears it, stops sound and releases held buttons.
 */
#include "agent/session_events.h"

#include <memory>
#include <thread>

#include "base/log.h"
#include "clipboard/clipboard_text.h"
#include "input/block_routes.h"
#include "input/input_routes.h"
#include "process/process_routes.h"
#include "screen/screen_routes.h"
#include "security/auth_routes.h"
#include "sound/sound_routes.h"
#include "security/handoff_routes.h"
#include "transfer/transfer_routes.h"
#include "transfer/v2_routes.h"

namespace kestrava {

using nlohmann::json;

EventRouter newSessionRouter(const SecurityManager& security) {
  // security is captured by reference, so the security manager must outlive the router. Because
  // the flag is loaded at every check, a change of authorisation takes effect on the next event.
  return EventRouter([&security] { return security.IsAuthorized.load(); });
}

void wireSessionEvents(EventRouter& router, const SessionWiring& w) {
  SecurityManager& security = w.security;
  // An explicit stopSound wins. Otherwise it falls back to the sound engine's Stop, and with
  // neither it stays empty; the session-end hook below tests it before calling.
  std::function<void()> stopSound = w.stopSound;
  if (!stopSound && w.sound != nullptr) stopSound = [sound = w.sound] { sound->Stop(); };
  // Stays empty without a screen engine, and the host:caps:request handler below then does
  // nothing.
  std::function<void(SessionContext&)> hostCaps;
  if (w.screen != nullptr) {
    // Holds the screen pointer and a copy of the host facts; security is held by reference.
    hostCaps = [&security, screen = w.screen, facts = w.hostFacts](SessionContext& session) {
      sendHostCaps(session.writer(), security, *screen, facts);
    };
  }

  std::vector<EventRoute> auth = authRoutes({
      .security = security,
      .window = w.window,
      .sleep = w.authSleep,
      .sendHostCaps = hostCaps,
      .stopSound = stopSound,
      // The technician left: first-protocol downloads and a running v2 download have nobody to
      // go to; uploads stay resumable.
      .endTransfers = [transfers = w.transfers, v2 = w.transfersV2] {
        if (transfers != nullptr) transfers->endPulls();
        if (v2 != nullptr) v2->endDownload();
      },
  });
  // A technician who loses the authorisation in the middle of a drag leaves no button held.
  for (EventRoute& r : auth) {
    if (r.name == "session:ended" && w.input != nullptr) {
      r.handler = [ended = std::move(r.handler), input = w.input](const json& p, SessionContext& s) {
        ended(p, s);
        input->releaseHeldButtons();
      };
    }
  }
  router.add(std::move(auth));
  std::function<void(std::function<void()>)> spawn = w.spawnFlow;
  // Without a spawnFlow the consent question runs on a detached thread that nobody joins.
  if (!spawn) spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  // On the logon screen the handoff routes are told that no customer can be asked.
  router.add(handoffRoutes(
      {.security = security, .window = w.window, .spawn = spawn, .canAskCustomer = !w.logonScreen}));
  // On the logon screen host:elevate is still registered, but only to log that it is skipped.
  // Elsewhere the elevation routes exist only when an ElevationFlow is given.
  if (w.logonScreen) {
    router.add({{"host:elevate", Gate::Authorised, RunsOn::Task, [](const json&, SessionContext&) {
                   logf("🛡️  Elevação ignorada: o agente da tela de logon já roda como sistema e "
                        "ninguém pode responder ao pedido.");
                 }}});
  } else if (w.elevation != nullptr) {
    // The handoff is built each time it is asked for. AccessID and AccessKey are read from the
    // security manager at that moment, while the server address is copied at wiring time.
    router.add(elevationRoutes(*w.elevation, [&security, server = w.server] {
      return LaunchHandoff{server, security.AccessID, security.AccessKey};
    }));
  }
  if (w.transfers != nullptr) router.add(transferRoutes({.manager = *w.transfers, .accessId = security.AccessID}));
  if (w.transfersV2 != nullptr) addTransferV2Routes(router, {.transfers = *w.transfersV2, .accessId = security.AccessID});
  // Always registered and run on the read loop; it answers only when hostCaps was set, that is
  // when a screen engine is present.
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
    // Input routes need both the screen and the input thread, because watchedBounds reads the
    // screen's current bounds on each call.
    if (w.input != nullptr) {
      router.add(inputRoutes({
          .input = *w.input,
          .watchedBounds = [screen = w.screen] { return screen->CurrentBounds(); },
      }));
    }
  }

  if (w.sound != nullptr)
    router.add(soundRoutes({.engine = *w.sound, .window = w.window, .accessId = security.AccessID}));
  if (w.inputBlock != nullptr) router.add(blockRoutes(*w.inputBlock));
  if (w.processes != nullptr)
    router.add(processRoutes({.table = *w.processes, .accessId = security.AccessID}));
  StartDownload startDownload = w.startDownload;
  // A caller-given startDownload wins. Otherwise it is built only when the v2 transfers exist, and
  // it stays empty without them.
  if (!startDownload && w.transfersV2 != nullptr) {
    // An offered file goes out as a v2 download. Its path travels as UTF-8 there, so a name
    // with an unpaired surrogate cannot be fetched this way.
    startDownload = [v2 = w.transfersV2, id = security.AccessID](SessionContext& session, const std::string& t,
                                                                  const HostPath& path) {
      startV2Download(*v2, id, session, t, utf8FromUtf16(path));
    };
  }
  // Clipboard routes need the clipboard, the offer and the drop notifier; if any one is missing,
  // none of the clipboard events are handled.
  if (w.clipboard != nullptr && w.clipboardOffer != nullptr && w.drops != nullptr) {
    addClipboardRoutes(router, {
                                   .clipboard = *w.clipboard,
                                   .offer = *w.clipboardOffer,
                                   .drops = *w.drops,
                                   .window = w.window,
                                   .accessId = security.AccessID,
                                   .authorised = [&security] { return security.IsAuthorized.load(); },
                                   .startDownload = startDownload,
                               });
  }

  // session:end from the window goes through the live session, whether or not a technician is
  // authorised; its write error is dropped.
  TransportRegisters& registers = w.registers;
  // At each session start the notifier holds a weak pointer to the session's writer. A session:end
  // asked for after that writer is gone finds nothing to lock and is dropped.
  router.onSessionStart([&registers, id = security.AccessID](SessionContext& session) {
    registers.setSessionNotifier(
        [writer = std::weak_ptr<SessionWriter>(session.sharedWriter()), id](const std::string& reason) {
          if (auto live = writer.lock())
            (void)live->emitEvent("session:end", json{{"chamadoId", id}, {"reason", reason}});
        });
  });
  // Clears the notifier first, then stops sound and releases buttons. stopSound and the input
  // pointer are copies made at wiring time.
  router.onSessionEnd([&registers, stopSound, input = w.input] {
    registers.setSessionNotifier(nullptr);
    if (stopSound) stopSound();
    // A dropped connection leaves no button held either.
    if (input != nullptr) input->releaseHeldButtons();
  });
}

}  // namespace kestrava
