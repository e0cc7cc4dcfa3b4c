/*
 * Dispatches one session's events through the registered routes. newSession gives the read loop a
 * RoutedSession, which creates the SessionContext when the writer arrives and runs the start
 * hooks; each event is looked up, gated, and run inline or as a context task; at the end it
 * requests the stop, joins the tasks and runs the end hooks. Routes and hooks are read without a
 * lock, so registration comes before any session.
 */
#include "session/router.h"

#include <cstdio>
#include <cstdlib>

namespace kestrava {

SessionContext::SessionContext(std::shared_ptr<SessionWriter> writer, std::stop_token stop)
    : writer_(std::move(writer)), stop_(std::move(stop)) {}

SessionContext::~SessionContext() { stopAndJoinTasks(); }

void SessionContext::send(std::string_view text) { (void)writer_->writeText(text); }

void SessionContext::emit(std::string_view event, const nlohmann::json& payload) {
  (void)writer_->emitEvent(event, payload);
}

void SessionContext::startTask(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(tasksMu_);
  // Once stopAndJoinTasks has set ending_, new work is dropped silently instead of started.
  if (ending_) return;
  // Finished tasks are joined here, so a long session does not keep a thread object per request.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([work = std::move(work), stop = stop_, done] {
                      work(stop);
                      done->store(true);
                    }),
                    done});
}

void SessionContext::stopAndJoinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Set under the same lock startTask takes, so no task can start after the swap and escape the
    // join.
    ending_ = true;
    tasks.swap(tasks_);
  }
  // Joined outside the lock: a task still running may call startTask, which would block on
  // tasksMu_ if it were held; it now returns at once.
  for (Task& t : tasks) t.thread.join();
}

EventRouter::EventRouter(std::function<bool()> authorised) : authorised_(std::move(authorised)) {}

void EventRouter::add(std::vector<EventRoute> routes) {
  for (EventRoute& r : routes) {
    if (find(r.name) != nullptr) {
      std::fprintf(stderr, "evento registrado duas vezes: %s\n", r.name.c_str());
      std::abort();
    }
    routes_.push_back(std::move(r));
  }
}

void EventRouter::setChunkHandler(ChunkHandler handler) { chunk_ = std::move(handler); }

void EventRouter::onSessionStart(std::function<void(SessionContext&)> hook) {
  startHooks_.push_back(std::move(hook));
}

void EventRouter::onSessionEnd(std::function<void()> hook) { endHooks_.push_back(std::move(hook)); }

const EventRoute* EventRouter::find(std::string_view name) const {
  for (const EventRoute& r : routes_)
    if (r.name == name) return &r;
  return nullptr;
}

// One session: its context lives from the opening to the end of the read loop.
class RoutedSession final : public SessionHandler {
 public:
  explicit RoutedSession(const EventRouter& router) : router_(router) {}

  void onSessionStart(std::shared_ptr<SessionWriter> writer) override {
    context_ = std::make_unique<SessionContext>(std::move(writer), stop_.get_token());
    for (const auto& hook : router_.startHooks_) hook(*context_);
  }

  void onEvent(const IncomingEvent& event) override {
    const EventRoute* route = router_.find(event.name);
    if (route == nullptr || !context_) return;
    // The gate is asked per event, so a change in authorisation applies from the next event.
    if (route->gate == Gate::Authorised && !router_.authorised_()) return;
    if (route->runsOn == RunsOn::ReadLoop) {
      route->handler(event.payload, *context_);
      return;
    }
    // context_ outlives the task: onSessionEnd and the context's destructor both join the tasks
    // first.
    SessionContext* session = context_.get();
    // Handler and payload are copied, so the task does not depend on the event's lifetime.
    context_->startTask([handler = route->handler, payload = event.payload,
                         session](std::stop_token) { handler(payload, *session); });
  }

  void onChunk(const nlohmann::json& header, std::string attachment) override {
    if (!router_.chunk_ || !context_ || !router_.authorised_()) return;
    router_.chunk_(header, std::move(attachment), *context_);
  }

  void onSessionEnd() override {
    // Stop before joining, so tasks watching the token can return early and the join does not wait
    // for all their work.
    stop_.request_stop();
    if (context_) context_->stopAndJoinTasks();
    for (const auto& hook : router_.endHooks_) hook();
  }

 private:
  const EventRouter& router_;
  std::stop_source stop_;
  std::unique_ptr<SessionContext> context_;
};

std::unique_ptr<SessionHandler> EventRouter::newSession() const {
  return std::make_unique<RoutedSession>(*this);
}

}  // namespace kestrava
