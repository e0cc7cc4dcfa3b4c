// The session's event router. Each subsystem registers the events it owns, one row each: the
// name, whether an authorised technician is needed, and whether the handler runs on the read
// loop (short, ordered work) or as a task of the session (anything that waits). The router knows
// no subsystem: it checks the gate, runs the handler, and joins the session's tasks when the
// session ends.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/session.h"

namespace kestrava {

enum class Gate { Open, Authorised };
enum class RunsOn { ReadLoop, Task };

// What a handler gets of the session it runs in. Safe to use from the session's tasks.
class SessionContext {
 public:
  SessionContext(std::shared_ptr<SessionWriter> writer, std::stop_token stop);
  ~SessionContext();
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  SessionWriter& writer() { return *writer_; }
  const std::shared_ptr<SessionWriter>& sharedWriter() const { return writer_; }
  std::stop_token stopToken() const { return stop_; }

  // Replies: handlers do not act on write errors (a broken link ends the session through the
  // read loop), so these drop them.
  void send(std::string_view text);
  void emit(std::string_view event, const nlohmann::json& payload);

  // Runs `work` as a task of this session; it gets the session's stop token and is joined when
  // the session ends. Once the session is ending nothing new starts.
  void startTask(std::function<void(std::stop_token)> work);
  // Requests the stop and joins every task; called by the router when the session ends.
  void stopAndJoinTasks();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<SessionWriter> writer_;
  std::stop_token stop_;
  std::mutex tasksMu_;
  bool ending_ = false;
  std::vector<Task> tasks_;
};

using EventHandler = std::function<void(const nlohmann::json& payload, SessionContext& session)>;

struct EventRoute {
  std::string name;
  Gate gate = Gate::Authorised;
  RunsOn runsOn = RunsOn::ReadLoop;
  EventHandler handler;
};

// The attachment of a "451-" file:chunk header; only reaches the handler when authorised.
using ChunkHandler = std::function<void(const nlohmann::json& header, std::string attachment,
                                        SessionContext& session)>;

class EventRouter {
 public:
  // `authorised` is the gate, read at the moment each event is handled.
  explicit EventRouter(std::function<bool()> authorised);

  // A subsystem's rows. A name registered twice is a wiring fault: the process stops with a
  // message naming it, at start-up, before any session.
  void add(std::vector<EventRoute> routes);
  void setChunkHandler(ChunkHandler handler);
  // Run in registration order when a session has its writers, before its read loop.
  void onSessionStart(std::function<void(SessionContext&)> hook);
  // Run in registration order after the session's tasks have been joined.
  void onSessionEnd(std::function<void()> hook);

  const std::vector<EventRoute>& routes() const { return routes_; }
  const EventRoute* find(std::string_view name) const;

  // The handler of one session's read loop (see runActiveSession).
  std::unique_ptr<SessionHandler> newSession() const;

 private:
  friend class RoutedSession;
  std::function<bool()> authorised_;
  std::vector<EventRoute> routes_;
  ChunkHandler chunk_;
  std::vector<std::function<void(SessionContext&)>> startHooks_;
  std::vector<std::function<void()>> endHooks_;
};

}  // namespace kestrava
