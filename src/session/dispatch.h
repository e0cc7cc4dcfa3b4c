// The session's event handling: the authentication exchange, the gate in front of every
// privileged event, and the handlers of the subsystems that have one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "input/input_injector.h"
#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/registers.h"
#include "session/session.h"

namespace kestrava {

// Events that need an authorised technician; dropped without reply or log line otherwise.
bool isGatedEvent(std::string_view name);

struct AgentSessionDeps {
  SecurityManager& security;
  TransportRegisters& registers;
  // The read loop waits here before checking a credential after repeated failures.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Sends the capability report when authorised (the streaming side provides it).
  std::function<void(SessionWriter&)> sendHostCaps;
  // Stops the sound capture; empty while the sound engine is absent.
  std::function<void()> stopSound;
  // The screen engine: the frame task's source, the monitor choice and the pointer's bounds.
  // Without it no frame task runs and monitor and input events are ignored.
  ScreenEngine* screen = nullptr;
  // Where remote input is injected; without it remote input is ignored.
  InputInjector* input = nullptr;
  // The frame task's rate (the fps option).
  int fps = 12;
};

// One per session. onEvent runs on the read loop, strictly in arrival order.
class AgentSession : public SessionHandler {
 public:
  explicit AgentSession(AgentSessionDeps deps) : d_(std::move(deps)) {}

  void onSessionStart(std::shared_ptr<SessionWriter> writer) override;
  void onEvent(const IncomingEvent& event) override;
  void onChunk(const nlohmann::json& header, std::string attachment) override;
  void onSessionEnd() override;

 private:
  void handleRequestChallenge(const nlohmann::json& p);
  void handleVerifyPassword(const nlohmann::json& p);
  void handle2FAVerify(const nlohmann::json& p);
  void handleSessionEnded(const nlohmann::json& p);
  void handleHostCapsRequest();
  void handleRemoteSignal(const nlohmann::json& p);
  void handleMonitorSet(const nlohmann::json& p);
  void send(const std::string& text);
  std::string id() const;

  AgentSessionDeps d_;
  std::shared_ptr<SessionWriter> writer_;
  // Runs from the session's opening to its end; its stop token is the session's stop channel.
  std::jthread frameTask_;
};

// Payload field readers: a wrong type reads as the empty text / false / 0.
std::string fieldText(const nlohmann::json& payload, const char* key);
bool fieldFlag(const nlohmann::json& payload, const char* key);
double fieldNumber(const nlohmann::json& payload, const char* key);

}  // namespace kestrava
