/*
 * Runs one signalling session over an open connection: it reads the open packet, writes the
 * connect packet and the room join, then reads frames until a read fails, answering pings, routing
 * events, and pairing a chunk header with the next binary frame. SessionWriter serialises all
 * later writes behind one mutex so a binary event's header and attachment stay adjacent. The
 * handler gets onSessionStart before the loop and onSessionEnd after the closing log line.
 */
#include "session/session.h"

#include "base/log.h"

namespace kestrava {

Status SessionWriter::writeText(std::string_view text) {
  std::lock_guard lock(writerMu_);
  return conn_->WriteText(text);
}

Status SessionWriter::emitBinaryEvent(std::string_view name, const nlohmann::json* metadata,
                                      std::string_view attachment) {
  // The header is encoded before the lock is taken, so encoding does not hold up other writers.
  std::string header = encodeBinaryEventHeader(name, metadata);
  std::lock_guard lock(writerMu_);
  // When the header write fails, the function returns before sending the attachment, so no binary
  // frame goes out without its header.
  if (Status s = conn_->WriteText(header); !s) return s;
  return conn_->WriteBinary(attachment);
}

Status SessionWriter::emitEvent(std::string_view name, const nlohmann::json& payload) {
  return writeText(encodeEvent(name, payload));
}

void runActiveSession(const ConnectionPtr& conn, const SessionConfig& config,
                      TransportRegisters& registers, AgentWindow& window, SessionHandler& handler) {
  // The server's open packet: only its ping timing is used. Without it there is nothing to hold
  // the server to, and the link is watched by nothing but the OS, as before.
  WsMessage first = conn->Read();
  std::optional<KeepaliveWatch> watch;
  // The watch is armed only when the first read succeeded and yields a ping deadline; on expiry it
  // closes the connection, which makes the next Read fail and ends the loop.
  if (auto limit = first.ok() ? pingDeadlineOf(first.data) : std::nullopt)
    watch.emplace(*limit, [conn] { conn->Close(); }, config.pingClock);
  if (first.ok()) {
    // No other writer exists yet, so the opening needs no writer lock.
    Status s = conn->WriteText(
        buildConnectPacket(config.accessId, registers.getTicketCode(), config.machine));
    // The room join is sent only after the connect packet was written; the agent goes online only
    // if both writes succeed, yet the loop runs either way.
    if (s) s = conn->WriteText(buildRoomJoin(config.accessId));
    if (s) {
      SetUIConnectionState(registers, window, true);
      window.UpdateUIStatus("● ONLINE");
    }
  }

  auto writer = std::make_shared<SessionWriter>(conn);
  handler.onSessionStart(writer);

  std::optional<nlohmann::json> pendingChunkHeader;
  WsMessage msg = std::move(first);
  // msg starts as the open packet's read, so a failed first read skips the loop entirely.
  while (msg.ok()) {
    msg = conn->Read();
    if (!msg.ok()) break;
    if (watch) watch->packetArrived();
    if (msg.binary()) {
      if (pendingChunkHeader) {
        nlohmann::json header = std::move(*pendingChunkHeader);
        // A header serves exactly one binary frame; a binary frame with no pending header is
        // dropped.
        pendingChunkHeader.reset();
        handler.onChunk(header, std::move(msg.data));
      }
      continue;
    }
    switch (classifyTextFrame(msg.data)) {
      case FrameKind::Ping:
        (void)writer->writeText("3");
        break;
      case FrameKind::BinaryEventHeader:
        // substr(4) strips "451-"; a header that fails to decode leaves any earlier pending header
        // armed.
        if (auto header = decodeChunkHeader(std::string_view(msg.data).substr(4)))
          pendingChunkHeader = std::move(*header);
        break;
      case FrameKind::Event:
        if (auto event = decodeEventArray(std::string_view(msg.data).substr(2)))
          handler.onEvent(*event);
        break;
      case FrameKind::Pong:
      case FrameKind::Other:
        break;
    }
  }

  // After a time-out, the read error is replaced with the watch's silence message so the log names
  // the silence.
  if (watch && watch->expired()) msg.error = Error(watch->silenceMessage());
  watch.reset();
  logf("WebSocket fechado: {} (msgType: {})", msg.error->message(), msg.msgType);
  handler.onSessionEnd();
}

}  // namespace kestrava
