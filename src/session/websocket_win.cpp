// WebSocket over WinHTTP, used synchronously: the read loop blocks in WinHttpWebSocketReceive
// while writers send on the same handle, which WinHTTP allows (one send and one receive at once).
#include <windows.h>
#include <winhttp.h>

#include <process.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/stop_wait.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "session/websocket.h"

namespace kestrava {

namespace {

constexpr auto kOpeningLimit = std::chrono::seconds(8);
// The largest incoming message kept. File chunks are 64 KiB; only a broken or hostile peer
// sends anything near this, and buffering whatever it sends could cost the agent its memory.
constexpr std::size_t kMaxMessageBytes = 16u << 20;

Error lastError(const char* what) {
  DWORD code = GetLastError();
  return Error(fmt::format("{}: {}", what, SystemErrorText(code)));
}

// Closing may race a blocked call on another thread, which WinHTTP turns into a failure of
// that call.
using Handle = win::AtomicHandle<HINTERNET, win::InternetCloser>;

// One whole message from the socket (the close frame and a failed receive end in an error);
// stops early, without touching the handle again, once `closed` is set.
WsMessage receiveMessage(HINTERNET ws, HANDLE closed) {
  WsMessage msg;
  char buf[16384];
  std::uint64_t discarded = 0;  // bytes so far of a message over the limit, read but not kept
  for (;;) {
    if (WaitForSingleObject(closed, 0) == WAIT_OBJECT_0) {
      msg.msgType = -1;
      msg.error = Error("conexão fechada");
      return msg;
    }
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    DWORD rc = WinHttpWebSocketReceive(ws, buf, sizeof buf, &read, &type);
    if (rc != NO_ERROR) {
      msg.msgType = -1;
      msg.error = Error(fmt::format("leitura falhou: {}", SystemErrorText(rc)));
      return msg;
    }
    switch (type) {
      case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: {
        USHORT status = 0;
        DWORD reasonLen = 0;
        char reason[128];
        WinHttpWebSocketQueryCloseStatus(ws, &status, reason, sizeof reason, &reasonLen);
        msg.msgType = -1;
        std::string_view why(reason, reasonLen);
        msg.error = Error(why.empty() ? fmt::format("websocket: close {}", status)
                                      : fmt::format("websocket: close {} {}", status, why));
        return msg;
      }
      case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
      case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        msg.msgType = WsMessage::kText;
        break;
      default:
        msg.msgType = WsMessage::kBinary;
        break;
    }
    if (discarded == 0 && msg.data.size() + read <= kMaxMessageBytes) {
      msg.data.append(buf, read);
    } else {
      // Past the limit the rest is read and dropped piece by piece, so the next message
      // starts where it should and the session goes on.
      if (discarded == 0) {
        discarded = msg.data.size();
        std::string().swap(msg.data);
      }
      discarded += read;
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      if (discarded == 0) return msg;
      logf("Mensagem recebida acima do limite de 16 MiB descartada ({} bytes)", discarded);
      discarded = 0;
      msg.msgType = -1;
    }
  }
}

// The hand-over between a connection's Read and its receiving thread, shared by both so that
// the thread may outlive the connection.
struct Inbox {
  Inbox()
      : want(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        closed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  bool ok() const { return want && ready && closed; }

  const win::Handle want;    // Read asks for the next message (auto-reset)
  const win::Handle ready;   // the receiver has put it in `message` (auto-reset)
  const win::Handle closed;  // Close was called (manual reset)
  SRWLOCK lock = SRWLOCK_INIT;
  WsMessage message;
};

struct ReceiverStart {
  std::shared_ptr<Inbox> inbox;
  HINTERNET ws;
};

// Receives one message per request and stops at the first failed one or at Close. A Win32
// thread: it may be left behind blocked, which the runtime's own threads do not suffer well.
unsigned __stdcall receiverMain(void* arg) {
  std::unique_ptr<ReceiverStart> start(static_cast<ReceiverStart*>(arg));
  Inbox& in = *start->inbox;
  for (;;) {
    const HANDLE waits[] = {in.closed.get(), in.want.get()};  // a close wins over a pending request
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    WsMessage m = receiveMessage(start->ws, in.closed.get());
    const bool failed = !m.ok();
    AcquireSRWLockExclusive(&in.lock);
    in.message = std::move(m);
    ReleaseSRWLockExclusive(&in.lock);
    SetEvent(in.ready.get());
    if (failed) return 0;
  }
}

// Reads through a receiving thread of its own, one message ahead at most. Under Wine a blocked
// synchronous receive ignores the closing of its handle (Windows fails it) and waits for data
// that a silently dropped link never brings; this way Close() still ends a waiting Read at
// once, and the receiver, left blocked, ends whenever the link finally errors.
class WinHttpWebSocket : public WebSocketConnection {
 public:
  WinHttpWebSocket(HINTERNET session, HINTERNET connect, HINTERNET ws)
      : session_(session), connect_(connect), ws_(ws), inbox_(std::make_shared<Inbox>()) {
    if (!inbox_->ok()) return;
    auto* start = new ReceiverStart{inbox_, ws};
    receiver_.reset(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, receiverMain, start, 0, nullptr)));
    if (!receiver_) delete start;
  }
  // The receiver is not waited for: it may be stuck on a dead link.
  ~WinHttpWebSocket() override { Close(); }

  WsMessage Read() override {
    if (!receiver_ || ended_) return {Error("conexão fechada"), -1, {}};
    SetEvent(inbox_->want.get());
    const HANDLE waits[] = {inbox_->ready.get(), inbox_->closed.get()};  // a message already read wins
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ended_ = true;
      return {Error("conexão fechada"), -1, {}};
    }
    AcquireSRWLockExclusive(&inbox_->lock);
    WsMessage m = std::move(inbox_->message);
    ReleaseSRWLockExclusive(&inbox_->lock);
    if (!m.ok()) ended_ = true;
    return m;
  }

  Status WriteText(std::string_view text) override {
    return send(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, text);
  }
  Status WriteBinary(std::string_view bytes) override {
    return send(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, bytes);
  }

  void Close() override {
    if (inbox_->closed) SetEvent(inbox_->closed.get());
    // Closing the handle fails a blocked receive on Windows, but not under every WinHTTP
    // (Wine's keeps waiting); a close frame first makes the server drop the link either way.
    if (HINTERNET ws = ws_.get(); ws != nullptr && !closing_.exchange(true))
      WinHttpWebSocketShutdown(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
    ws_.reset();
    connect_.reset();
    session_.reset();
  }

 private:
  Status send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, std::string_view data) {
    HINTERNET ws = ws_.get();
    if (ws == nullptr) return Error("conexão fechada");
    DWORD rc = WinHttpWebSocketSend(ws, type, const_cast<char*>(data.data()),
                                    static_cast<DWORD>(data.size()));
    if (rc != NO_ERROR) return Error(fmt::format("escrita falhou: {}", SystemErrorText(rc)));
    return {};
  }

  Handle session_;
  Handle connect_;
  Handle ws_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<Inbox> inbox_;
  win::Handle receiver_;
  bool ended_ = false;  // Read only: the receiver is gone
};

// Closes the request when the opening overruns its limit, which fails the blocked call.
class OpeningWatchdog {
 public:
  explicit OpeningWatchdog(Handle& request)
      : thread_([this, &request](std::stop_token stop) {
          if (!sleepForOrStopped(kOpeningLimit, stop)) return;
          std::lock_guard lock(mu_);
          if (stop.stop_requested()) return;
          expired_ = true;
          request.reset();
        }) {}
  ~OpeningWatchdog() { thread_.request_stop(); }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }
  void finish() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  bool expired_ = false;
  std::jthread thread_;
};

}  // namespace

Result<ConnectionPtr> dialSocketIO(const std::string& server) {
  std::string host = server;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  if (auto colon = server.rfind(':');
      colon != std::string::npos && server.find(']', colon) == std::string::npos) {
    host = server.substr(0, colon);
    std::string portText = server.substr(colon + 1);
    char* end = nullptr;
    long p = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || p <= 0 || p > 65535)
      return Error(fmt::format("endereço do servidor inválido: {}", server));
    port = static_cast<INTERNET_PORT>(p);
  }
  if (host.empty()) return Error(fmt::format("endereço do servidor inválido: {}", server));

  Handle session(WinHttpOpen(L"Kestrava-Agent", WINHTTP_ACCESS_TYPE_NO_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return lastError("WinHttpOpen");
  int ms = static_cast<int>(std::chrono::milliseconds(kOpeningLimit).count());
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);

  Handle connect(WinHttpConnect(session.get(), Widen(host).c_str(), port, 0));
  if (connect.get() == nullptr) return lastError("WinHttpConnect");

  Handle request(WinHttpOpenRequest(connect.get(), L"GET",
                                    L"/socket.io/?EIO=4&transport=websocket", nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_SECURE));
  if (request.get() == nullptr) return lastError("WinHttpOpenRequest");
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
    return lastError("WinHttpSetOption(upgrade)");

  OpeningWatchdog watchdog(request);
  auto failed = [&](const char* what) -> Error {
    Error e = lastError(what);
    watchdog.finish();
    if (watchdog.expired())
      return Error("abertura da conexão excedeu 8s");
    return e;
  };
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0))
    return failed("conexão segura falhou");
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed("handshake falhou");

  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    watchdog.finish();
    return Error(fmt::format("handshake recusado pelo servidor (HTTP {})", status));
  }
  // After the opening there are no time limits: a vanished peer is noticed by the OS or by
  // closeActiveConn.
  DWORD infinite = 0;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &infinite, sizeof infinite);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_SEND_TIMEOUT, &infinite, sizeof infinite);
  HINTERNET ws = WinHttpWebSocketCompleteUpgrade(request.get(), 0);
  if (ws == nullptr) return failed("upgrade do WebSocket falhou");
  watchdog.finish();
  if (watchdog.expired()) {
    Handle abandoned(ws);
    return Error("abertura da conexão excedeu 8s");
  }
  request.reset();

  return ConnectionPtr(
      std::make_shared<WinHttpWebSocket>(session.release(), connect.release(), ws));
}

}  // namespace kestrava
