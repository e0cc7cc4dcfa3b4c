// The second transfer protocol: one running transfer, the download task with its window of
// chunks in flight, and the upload with its ".part", resume record and promotion. The file
// system, the clock, the acknowledgement channel and the tasks come from outside, so the whole
// protocol runs in tests over fakes.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transfer/ack_channel.h"
#include "transfer/sha256.h"
#include "transfer/v2_files.h"
#include "transfer/v2_messages.h"

namespace kestrava {

using SendCtl = std::function<Status(const nlohmann::json&)>;
using SendChunk = std::function<Status(const nlohmann::json& meta, std::string_view bytes)>;
using StartTask = std::function<void(std::function<void(std::stop_token)>)>;

struct V2PathRules {
  // A download source: the cleaned path, or the refusal.
  std::function<Result<std::string>(const std::string&)> sanitizePath;
  // An upload's folder (empty: the transfer folder), or the refusal.
  std::function<Result<std::string>(const std::string&)> resolveDestDir;
  std::function<std::string(const std::string&)> sanitizeFileName;
  std::function<std::string(const std::string& folder, const std::string& name)> join;
};

struct V2Deps {
  TransferFiles& files;
  V2PathRules paths;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::unique_ptr<AckChannel>()> newAcks = newAckChannel;
  std::function<void(std::chrono::milliseconds)> sleep;  // the rename retries' pauses
  std::function<void(const std::string&)> console;       // diagnostics that stay out of the log
};

// A reserved device name (CON, NUL, COM1, "nul.txt", "Com1 .log"…) gets a leading "_", and
// trailing dots and spaces, which Windows would drop, go; an empty result stays empty.
std::string deviceSafeName(std::string name);

class TransferV2 {
 public:
  std::string ID, ChamadoID, Dir, Name;
  std::int64_t Size = 0;
  std::int64_t Total = 1;

  // Once: fires the cancel and closes an open ".part".
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  friend class V2Transfers;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<AckChannel> acks_;  // download

  // Upload state: the read loop, the resume hashing task and the promotion task meet here.
  enum class Phase { Preparing, Receiving, Finishing };
  std::mutex mu_;
  Phase phase_ = Phase::Preparing;
  std::unique_ptr<WritableFile> out_;
  std::string folder_, partPath_, destPath_, sidecar_;
  std::int64_t expected_ = 0;
  std::int64_t received_ = 0;
  TransferSha256 hasher_;
};

class V2Transfers {
 public:
  explicit V2Transfers(V2Deps deps) : d_(std::move(deps)) {}

  void beginPull(const std::string& chamadoId, const std::string& t, const std::string& path,
                 const std::string& name, SendCtl ctl, SendChunk chunk, const StartTask& start);
  void beginPush(const std::string& chamadoId, const std::string& t, const std::string& name,
                 std::int64_t size, const std::string& h1, const std::string& destDir, SendCtl ctl,
                 const StartTask& start);
  void onChunk(const ChunkMetaV2& meta, std::string_view bytes, const SendCtl& ctl,
               const StartTask& start);
  // An ack or cancel naming another transfer (non-empty "t") is not for the running one.
  void onAck(const std::string& t, std::int64_t i, bool ok);
  void cancelActive(const std::string& t);
  // The technician left: a download has nobody to go to; an upload stays resumable.
  void endDownload();

  std::shared_ptr<TransferV2> active();
  std::shared_ptr<TransferV2> setActive(const std::shared_ptr<TransferV2>& t);
  void clearActive(const std::shared_ptr<TransferV2>& t);

  // Rename, retried six times with growing pauses, else the copy; "rename" or "copia".
  Result<std::string> promotePart(const std::string& part, const std::string& dest,
                                  const std::string& folder);

 private:
  void runPullSend(const std::shared_ptr<TransferV2>& t, std::shared_ptr<ReadableFile> file,
                   const SendCtl& ctl, const SendChunk& chunk, std::stop_token stop);
  // Chunk 0 onwards: a new record, a new ".part" in place of any old one. False: refused (answered).
  bool startFresh(const std::shared_ptr<TransferV2>& t, const std::string& h1, const SendCtl& ctl);
  void answerBegin(const std::shared_ptr<TransferV2>& t, const SendCtl& ctl);
  void finishUpload(const std::shared_ptr<TransferV2>& t, const std::string& hash, const SendCtl& ctl);

  V2Deps d_;
  std::mutex mu_;
  std::shared_ptr<TransferV2> active_;
};

}  // namespace kestrava
