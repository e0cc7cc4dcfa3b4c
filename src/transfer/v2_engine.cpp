/*
 * Runs the second transfer protocol, in which V2Transfers keeps at most one active TransferV2 and
 * setting a new one stops the previous. A pull checks and opens the source, answers begin_resp,
 * then a task sends chunks within a window of unacknowledged ones, resends on a NACK or after a
 * timeout, and checks the file did not change. A push writes to a ".part" file with a ".info"
 * resume record, may resume when that record matches, and accepts chunks strictly in order from
 * the read loop. The last chunk hands promotion to the final name over to a task. Each transfer's
 * mutex guards its output file and receive state, and its stopped flag only ever goes from false
 * to true.
 */
#include "transfer/v2_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

namespace kestrava {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Bounds how late a pull notices the session's end, and how often the resend scan runs when no ack
// arrives.
constexpr auto kAckWait = 250ms;
constexpr auto kResendAfter = 10s;
// Retries are counted per chunk, so a chunk's sixth failure aborts the transfer.
constexpr int kMaxRetries = 5;
// Used when the sanitised file name comes out empty.
constexpr const char* kDefaultName = "arquivo_recebido";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "NUL .txt" gives the part "NUL ", trimmed to "nul", which is reserved. "com10" has five
// characters and is not. Only ASCII digits count here.
bool isReservedDevice(const std::string& name) {
  // The device part is what precedes the first dot, with trailing spaces ignored by Windows.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  base = lower(base);
  static constexpr std::array<const char*, 6> kPlain = {"con", "nul", "aux", "prn", "conin$", "conout$"};
  for (const char* p : kPlain)
    if (base == p) return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

// Reads exactly `want` bytes unless the file ends first.
Result<std::size_t> readFull(const std::function<Result<std::size_t>(std::int64_t, char*, std::size_t)>& readAt,
                             std::int64_t offset, char* buf, std::size_t want) {
  // A single readAt may return fewer bytes than asked, so the read loops; a result of 0 ends it
  // early, and the caller compares what it got against want.
  std::size_t got = 0;
  while (got < want) {
    auto r = readAt(offset + static_cast<std::int64_t>(got), buf + got, want - got);
    if (!r) return r.error();
    if (r.value() == 0) break;
    got += r.value();
  }
  return got;
}

// A part held by a task's copyable closure, handed on to the transfer.
class SharedPart final : public WritableFile {
 public:
  // Every call is forwarded, so the resume task's shared handle and the transfer's output file
  // refer to one open part.
  explicit SharedPart(std::shared_ptr<WritableFile> p) : p_(std::move(p)) {}
  Status write(std::string_view bytes) override { return p_->write(bytes); }
  Status flush() override { return p_->flush(); }
  Result<std::uint64_t> size() override { return p_->size(); }
  Result<std::size_t> readAt(std::uint64_t o, std::span<char> into) override { return p_->readAt(o, into); }
  Status close() override { return p_->close(); }

 private:
  std::shared_ptr<WritableFile> p_;
};

}  // namespace

// Trailing dots and spaces go first, so "nul. " becomes "nul" and then "_nul". A name made only of
// dots and spaces comes back empty, and callers substitute the default name.
std::string deviceSafeName(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (!name.empty() && isReservedDevice(name)) name.insert(0, "_");
  return name;
}

void TransferV2::stop() {
  // The exchange lets only the first call cancel the ack channel and close the part; later calls
  // do nothing.
  if (stopped_.exchange(true)) return;
  if (acks_) acks_->cancel();
  // The part is closed under the same mutex onChunk writes under, so a close never overlaps a
  // write.
  std::lock_guard lock(mu_);
  if (out_) {
    (void)out_->close();
    out_.reset();
  }
}

std::shared_ptr<TransferV2> V2Transfers::active() {
  std::lock_guard lock(mu_);
  // A copy of the shared pointer keeps the transfer alive for the caller after the lock is
  // released.
  return active_;
}

std::shared_ptr<TransferV2> V2Transfers::setActive(const std::shared_ptr<TransferV2>& t) {
  std::shared_ptr<TransferV2> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(active_, t);
  }
  // The previous transfer is stopped outside the registry lock, because stop takes the transfer's
  // own mutex and closes a file. Setting the same transfer again does not stop it.
  if (previous && previous != t) previous->stop();
  return previous;
}

void V2Transfers::clearActive(const std::shared_ptr<TransferV2>& t) {
  std::lock_guard lock(mu_);
  // Clears only when this transfer is still the active one, so a late finish cannot clear a newer
  // transfer.
  if (active_ == t) active_.reset();
}

void V2Transfers::cancelActive(const std::string& t) {
  auto running = active();
  // An empty id cancels whatever is running; otherwise only a transfer with that ID is cancelled.
  if (!running || (!t.empty() && t != running->ID)) return;
  running->stop();
  clearActive(running);
}

void V2Transfers::endDownload() {
  auto running = active();
  if (!running || running->Dir != "pull") return;
  running->stop();
  clearActive(running);
}

void V2Transfers::onAck(const std::string& t, std::int64_t i, bool ok) {
  auto running = active();
  // Acks are dropped unless a pull with an ack channel is active and the id is empty or matches
  // it.
  if (!running || running->Dir != "pull" || !running->acks_) return;
  if (!t.empty() && t != running->ID) return;
  (void)running->acks_->push({i, ok});
}

// ---- download ------------------------------------------------------------------------------

void V2Transfers::beginPull(const std::string& chamadoId, const std::string& t, const std::string& path,
                            const std::string& name, SendCtl ctl, SendChunk chunk, const StartTask& start) {
  auto tr = std::make_shared<TransferV2>();
  tr->ID = t;
  tr->ChamadoID = chamadoId;
  tr->Dir = "pull";
  tr->acks_ = d_.newAcks();
  // The new pull becomes active before any check, so even a refused pull stops the previous
  // transfer.
  setActive(tr);

  auto refuse = [&](const std::string& message) {
    tr->stop();
    clearActive(tr);
    json m = ctlOf(chamadoId, t, "begin_resp");
    m["ok"] = false;
    m["error"] = message;
    (void)ctl(m);
  };

  auto cleaned = d_.paths.sanitizePath(path);
  if (!cleaned) return refuse(cleaned.error().message());
  auto opened = d_.files.openSource(cleaned.value());
  if (!opened) {
    const std::string& why = opened.error().message();
    // The "not a file" message is passed on as it is; any other open error gets a prefix.
    return refuse(why == kNotAFile ? why : "Não foi possível abrir: " + why);
  }

  // The size is fixed at open, and the total chunk count is derived from it.
  tr->Size = static_cast<std::int64_t>(opened.value()->size());
  tr->Total = chunkTotalV2(tr->Size);
  if (!name.empty()) {
    tr->Name = name;
  } else {
    const std::string& p = cleaned.value();
    const auto slash = p.find_last_of("\\/");
    // Without a requested name, the text after the last "\" or "/" is used.
    tr->Name = slash == std::string::npos ? p : p.substr(slash + 1);
  }

  // begin_resp goes out before the sending task starts, so the technician knows the size and the
  // chunk count before chunk 0 arrives.
  json m = ctlOf(chamadoId, t, "begin_resp");
  m["ok"] = true;
  m["size"] = tr->Size;
  m["n"] = tr->Total;
  m["name"] = tr->Name;
  (void)ctl(m);

  // The file becomes shared because the task's closure must be copyable.
  auto file = std::shared_ptr<ReadableFile>(std::move(opened.value()));
  // The task captures this, so the V2Transfers object must outlive it.
  start([this, tr, file, ctl = std::move(ctl), chunk = std::move(chunk)](std::stop_token stop) {
    runPullSend(tr, file, ctl, chunk, stop);
  });
}

void V2Transfers::runPullSend(const std::shared_ptr<TransferV2>& t, std::shared_ptr<ReadableFile> file,
                              const SendCtl& ctl, const SendChunk& chunk, std::stop_token stop) {
  // The session's end (the connection gone) stops the download like a cancel. It is seen at the
  // next wake-up (250 ms at most) rather than through a stop callback, whose removal may wait on
  // a runtime semaphore for the callback running on the session's thread: the kind of runtime
  // wait that has hung under Wine (see the ack channel).
  auto ended = [&] {
    // A token stop is turned into the transfer's own stop, so one flag, and the ack channel's
    // cancellation, carry both kinds of ending.
    if (stop.stop_requested()) t->stop();
    return t->stopped();
  };

  struct Flight {
    std::chrono::steady_clock::time_point lastSent;
    int retries = 0;
    std::string hash;  // of the first send: a re-send that reads other bytes means the file changed
  };
  // Chunks sent but not yet positively acked, keyed by index, at most kWindowV2 of them.
  std::map<std::int64_t, Flight> inFlight;
  std::int64_t next = 0;
  // acked counts distinct chunks, because an ack for a chunk no longer in flight is ignored.
  std::int64_t acked = 0;
  // One chunk-sized buffer is reused for every send and for the final re-read.
  std::vector<char> buf(kChunkV2);
  auto readAt = [&file](std::int64_t off, char* b, std::size_t n) {
    return file->readAt(static_cast<std::uint64_t>(off), std::span<char>(b, n));
  };
  // First sends go out strictly in order and every re-send must match its first send, so the
  // hash of the first sends is the hash of what the technician receives. The file is read a
  // second time only when someone wrote to it meanwhile.
  TransferSha256 whole;

  auto abort = [&](const std::string& message) {
    if (d_.console) d_.console(fmt::format("[pull] ABORTADO: {}\n", message));
    t->stop();
    clearActive(t);
    json m = ctlOf(t->ChamadoID, t->ID, "error");
    m["error"] = message;
    (void)ctl(m);
  };

  // Empty on success, else the reason.
  auto send = [&](std::int64_t k, Flight& f, bool first) -> std::string {
    const std::int64_t off = k * kChunkV2;
    // Never more than announced: a growing file (a log) is sent as it was at "begin".
    const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(t->Size - off, 0, kChunkV2));
    auto got = readFull(readAt, off, buf.data(), want);
    if (!got) return got.error().message();
    // A short read at this point means the file shrank below its announced size.
    if (got.value() < want) return "o arquivo diminuiu durante o envio";
    std::string bytes(buf.data(), got.value());
    std::string h = sha256Hex(bytes);
    if (first) {
      f.hash = h;
      // Only first sends feed the running hash, and they happen in index order.
      whole.update(bytes);
    } else if (h != f.hash) {
      return "o arquivo mudou durante o envio";
    }
    // The resend timer restarts at each send.
    f.lastSent = d_.now();
    const json meta = {{"chamadoId", t->ChamadoID}, {"t", t->ID}, {"i", k},
                       {"n", t->Total},           {"h", h},     {"name", t->Name}};
    // The per-chunk hash h lets the receiver NACK a damaged chunk.
    const Status st = chunk(meta, bytes);
    return st ? std::string() : st.error().message();
  };

  // Each pass fills the window, waits for at most one ack, then resends chunks that have been
  // silent too long.
  while (acked < t->Total) {
    if (ended()) return clearActive(t);
    while (next < t->Total && inFlight.size() < static_cast<std::size_t>(kWindowV2)) {
      if (ended()) return clearActive(t);
      // operator[] creates this chunk's in-flight record.
      Flight& f = inFlight[next];
      if (auto err = send(next, f, true); !err.empty()) return abort("envio: " + err);
      ++next;
    }

    AckV2 ack;
    switch (t->acks_->wait(kAckWait, ack)) {
      case AckChannel::Woke::Cancelled:
        // The ack channel was cancelled by stop, so the pull ends without a message.
        return clearActive(t);
      case AckChannel::Woke::Timeout:
        break;
      case AckChannel::Woke::Ack: {
        // An index outside 0 to Total-1 restarts the outer loop and skips this pass's resend scan.
        if (ack.i < 0 || ack.i >= t->Total) continue;
        const auto it = inFlight.find(ack.i);
        // A duplicate or unknown ack still falls through to the resend scan.
        if (it == inFlight.end()) break;  // not in flight: a duplicate or a stranger
        if (ack.ok) {
          inFlight.erase(it);
          ++acked;
          break;
        }
        Flight& f = it->second;
        if (d_.console) d_.console(fmt::format("[pull] NACK bloco {} (retries={})\n", ack.i, f.retries));
        // NACKs and timeouts share one retry count.
        if (++f.retries > kMaxRetries)
          return abort(fmt::format("bloco {} reprovado {}x no destino (hash)", ack.i, kMaxRetries));
        if (auto err = send(ack.i, f, false); !err.empty()) return abort("reenvio: " + err);
        break;
      }
    }

    // A chunk acked in this pass was already erased, so only chunks still waiting are checked.
    const auto now = d_.now();
    for (auto& [k, f] : inFlight) {
      if (now - f.lastSent < kResendAfter) continue;
      if (d_.console) d_.console(fmt::format("[pull] timeout do bloco {} (retries={})\n", k, f.retries));
      if (++f.retries > kMaxRetries) return abort(fmt::format("bloco {} sem confirmação (rede)", k));
      if (auto err = send(k, f, false); !err.empty()) return abort("reenvio: " + err);
    }
  }

  if (ended()) return clearActive(t);
  const std::string sent = whole.finishHex();
  // A failed check counts as a change and forces the re-read.
  const Result<bool> changed = file->changedSinceOpen();
  if (!changed || changed.value()) {
    // Written to while it was sent (a log that grew, or a rewrite): what the technician holds
    // must still be what the file holds, up to the announced size.
    TransferSha256 again;
    // Re-reads up to the announced size only; bytes appended later are ignored.
    for (std::int64_t off = 0; off < t->Size;) {
      if (ended()) return clearActive(t);
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(t->Size - off, kChunkV2));
      auto got = readFull(readAt, off, buf.data(), want);
      if (!got) return abort("hash final: " + got.error().message());
      if (got.value() < want) return abort("hash final: o arquivo diminuiu durante o envio");
      again.update(std::string_view(buf.data(), got.value()));
      off += static_cast<std::int64_t>(got.value());
    }
    if (again.finishHex() != sent) return abort("o arquivo mudou durante o envio");
  }
  if (ended()) return clearActive(t);
  json m = ctlOf(t->ChamadoID, t->ID, "complete");
  m["ok"] = true;
  // The hash sent is the hash of the first sends, which the check above showed still matches the
  // file.
  m["sha256"] = sent;
  m["size"] = t->Size;
  m["name"] = t->Name;
  (void)ctl(m);
  t->stop();
  clearActive(t);
}

// ---- upload --------------------------------------------------------------------------------

void V2Transfers::answerBegin(const std::shared_ptr<TransferV2>& t, const SendCtl& ctl) {
  // resumeFrom is the next expected chunk: 0 for a fresh start, or the part's size in whole chunks
  // on a resume.
  json m = ctlOf(t->ChamadoID, t->ID, "begin_resp");
  m["ok"] = true;
  m["resumeFrom"] = t->expected_;
  m["name"] = t->Name;
  m["size"] = t->Size;
  m["n"] = t->Total;
  m["destDir"] = t->folder_;
  (void)ctl(m);
}

bool V2Transfers::startFresh(const std::shared_ptr<TransferV2>& t, const std::string& h1, const SendCtl& ctl) {
  // Without the record the upload still works; it only cannot be resumed.
  (void)d_.files.replaceSmall(t->sidecar_, encodeResumeRecord({t->Name, t->Size, h1}));
  auto part = d_.files.createPart(t->partPath_);
  if (!part) {
    t->stop();
    clearActive(t);
    json m = ctlOf(t->ChamadoID, t->ID, "begin_resp");
    m["ok"] = false;
    m["error"] = part.error().message();
    (void)ctl(m);
    return false;
  }
  std::lock_guard lock(t->mu_);
  // If the transfer was stopped meanwhile, for example by a newer begin during the resume task,
  // the new part is closed and nothing is answered.
  if (t->stopped()) {
    (void)part.value()->close();
    return false;
  }
  t->out_ = std::move(part.value());
  t->expected_ = 0;
  t->received_ = 0;
  t->hasher_ = TransferSha256();
  t->phase_ = TransferV2::Phase::Receiving;
  // true tells the caller to send begin_resp; on false a refusal has already been sent, or nothing
  // was.
  return true;
}

void V2Transfers::beginPush(const std::string& chamadoId, const std::string& t, const std::string& name,
                            std::int64_t size, const std::string& h1, const std::string& destDir,
                            SendCtl ctl, const StartTask& start) {
  auto refuse = [&](const std::string& message) {
    json m = ctlOf(chamadoId, t, "begin_resp");
    m["ok"] = false;
    m["error"] = message;
    (void)ctl(m);
  };
  // Both checks happen before the transfer becomes active, so a bad begin leaves the running
  // transfer alone.
  if (size < 0 || size > kMaxSizeV2) return refuse("tamanho de arquivo inválido");
  auto folder = d_.paths.resolveDestDir(destDir);
  if (!folder) return refuse(folder.error().message());

  auto tr = std::make_shared<TransferV2>();
  tr->ID = t;
  tr->ChamadoID = chamadoId;
  tr->Dir = "push";
  setActive(tr);

  // For example a name "nul." is left as "nul" by deviceSafeName, which then returns "_nul".
  tr->Name = deviceSafeName(d_.paths.sanitizeFileName(name));
  if (tr->Name.empty()) tr->Name = kDefaultName;
  tr->Size = size;
  tr->Total = chunkTotalV2(size);
  tr->folder_ = folder.value();
  // The file is received into destPath_ plus ".part", and its resume record sits in destPath_ plus
  // ".part.info".
  tr->destPath_ = d_.paths.join(tr->folder_, tr->Name);
  tr->partPath_ = tr->destPath_ + ".part";
  tr->sidecar_ = tr->partPath_ + ".info";

  std::int64_t p = 0;
  bool resume = false;
  if (!h1.empty()) {
    // A resume needs a non-empty h1 and a part holding only whole chunks, more than none and fewer
    // than the file. For a 3-chunk file, a part of exactly 2 chunks gives p of 2 chunks.
    if (auto ps = d_.files.fileSize(tr->partPath_); ps && *ps > 0 && *ps < size && *ps % kChunkV2 == 0) {
      p = *ps;
      if (auto text = d_.files.readSmall(tr->sidecar_)) {
        const auto rec = parseResumeRecord(text.value());
        // The record must match the name, size and h1 of this begin.
        resume = rec && rec->name == tr->Name && rec->size == size && rec->h1 == h1;
      }
    }
  }
  std::unique_ptr<WritableFile> part;
  if (resume) {
    // If reopening fails, the upload starts fresh instead.
    auto reopened = d_.files.reopenPart(tr->partPath_, tr->folder_, p);
    if (reopened) part = std::move(reopened.value());
    else resume = false;
  }
  if (!resume) {
    // A fresh start is answered on the read loop itself.
    if (startFresh(tr, h1, ctl)) answerBegin(tr, ctl);
    return;
  }

  // Hashing what is already there can take long: off the read loop, so keep-alive answers do
  // not wait on it. Chunks that arrive before the answer are not expected and are dropped.
  auto held = std::shared_ptr<WritableFile>(std::move(part));
  start([this, tr, held, p, h1, ctl = std::move(ctl)](std::stop_token stop) {
    TransferSha256 h;
    std::vector<char> buf(kChunkV2);
    bool ok = true;
    // The bytes already in the part are hashed so the running hash covers the whole file when the
    // upload completes.
    for (std::int64_t off = 0; off < p && ok;) {
      if (stop.stop_requested() || tr->stopped()) return;
      auto got = readFull([&](std::int64_t o, char* b, std::size_t n) {
                            return held->readAt(static_cast<std::uint64_t>(o), std::span<char>(b, n));
                          },
                          off, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(p - off, kChunkV2)));
      // A read error, or a part ending before p, counts as unreadable.
      if (!got || got.value() == 0) {
        ok = false;
        break;
      }
      h.update(std::string_view(buf.data(), got.value()));
      off += static_cast<std::int64_t>(got.value());
    }
    if (!ok) {
      // Unreadable: start again from the first chunk.
      (void)held->close();
      if (startFresh(tr, h1, ctl)) answerBegin(tr, ctl);
      return;
    }
    {
      std::lock_guard lock(tr->mu_);
      // If the transfer was stopped during hashing, the part is closed and nothing is answered.
      if (tr->stopped()) {
        (void)held->close();
        return;
      }
      tr->out_ = std::make_unique<SharedPart>(held);
      // expected_ becomes p in whole chunks; with p of 2 chunks, the next chunk accepted is index
      // 2.
      tr->expected_ = p / kChunkV2;
      tr->received_ = p;
      tr->hasher_ = h;
      tr->phase_ = TransferV2::Phase::Receiving;
    }
    answerBegin(tr, ctl);
  });
}

void V2Transfers::onChunk(const ChunkMetaV2& meta, std::string_view bytes, const SendCtl& ctl,
                          const StartTask& start) {
  auto t = active();
  // Only chunks carrying the ID of the active push are considered.
  if (!t || t->Dir != "push" || !meta.hasId || meta.t != t->ID) return;

  auto ack = [&](bool ok, const char* reason) {
    json m = ctlOf(t->ChamadoID, t->ID, "ack");
    m["i"] = meta.i;
    m["ok"] = ok;
    if (*reason != '\0') m["reason"] = reason;
    (void)ctl(m);
  };

  enum class After { Nothing, WriteFailed, SizeMismatch, Promote } after = After::Nothing;
  std::string failure;
  std::string wholeHash;
  {
    std::lock_guard lock(t->mu_);
    // While the resume task is still hashing, chunks are dropped with no ack.
    if (t->stopped() || t->phase_ == TransferV2::Phase::Preparing) return;
    // A chunk whose hash does not match is NACKed with "hash" and not written; an empty hash skips
    // the check.
    if (!meta.hash.empty() && meta.hash != sha256Hex(bytes)) return ack(false, "hash");
    // A chunk already written is acked again without being written, so a retry after a lost ack
    // moves on.
    if (meta.i < t->expected_) return ack(true, "");
    // A gap, a different chunk count, or a phase other than receiving gets a NACK with "ordem".
    if (meta.i != t->expected_ || meta.n != t->Total || t->phase_ != TransferV2::Phase::Receiving || !t->out_)
      return ack(false, "ordem");

    if (const Status st = t->out_->write(bytes); !st) {
      after = After::WriteFailed;
      failure = st.error().message();
    } else {
      t->hasher_.update(bytes);
      t->received_ += static_cast<std::int64_t>(bytes.size());
      ++t->expected_;
      // The ack for the final chunk goes out before the close is checked; a close failure is
      // reported afterwards as an error.
      ack(true, "");
      if (t->expected_ == t->Total) {
        // The close is checked: only then are the bytes known to be in the file.
        const Status closed = t->out_->close();
        t->out_.reset();
        if (!closed) {
          after = After::WriteFailed;
          failure = closed.error().message();
        } else if (t->received_ != t->Size) {
          after = After::SizeMismatch;
          failure = fmt::format("tamanho divergente (recebido {} de {})", t->received_, t->Size);
        } else {
          after = After::Promote;
          // From now on expected_ equals Total, so a repeated chunk is only acked again.
          t->phase_ = TransferV2::Phase::Finishing;
          wholeHash = t->hasher_.finishHex();
        }
      }
    }
  }

  auto fail = [&](const std::string& message) {
    json m = ctlOf(t->ChamadoID, t->ID, "error");
    m["error"] = message;
    (void)ctl(m);
  };
  // Messages and file removal happen after the transfer's mutex is released.
  switch (after) {
    case After::Nothing:
      return;
    case After::WriteFailed:
      // The ".part" and its record stay: the technician can resume from the last ack.
      t->stop();
      clearActive(t);
      return fail("gravação: " + failure);
    case After::SizeMismatch:
      t->stop();
      // The part is removed, unlike after a write failure, so a later begin cannot resume from
      // bytes of the wrong size.
      clearActive(t);
      (void)d_.files.remove(t->partPath_);
      (void)d_.files.remove(t->sidecar_);
      return fail(failure);
    case After::Promote:
      // The retries' pauses and a possible full copy must not hold up the read loop.
      start([this, t, wholeHash, ctl](std::stop_token) { finishUpload(t, wholeHash, ctl); });
      return;
  }
}

void V2Transfers::finishUpload(const std::shared_ptr<TransferV2>& t, const std::string& hash,
                               const SendCtl& ctl) {
  auto via = promotePart(t->partPath_, t->destPath_, t->folder_);
  // On failure the part and its record stay, and only the error is sent.
  if (!via) {
    clearActive(t);
    json m = ctlOf(t->ChamadoID, t->ID, "error");
    m["error"] = "promoção do arquivo: " + via.error().message();
    (void)ctl(m);
    return;
  }
  (void)d_.files.remove(t->sidecar_);
  clearActive(t);
  json m = ctlOf(t->ChamadoID, t->ID, "complete");
  m["ok"] = true;
  m["sha256"] = hash;
  m["size"] = t->Size;
  m["name"] = t->Name;
  m["path"] = t->destPath_;
  // via tells whether a plain rename or a copy produced the file.
  m["via"] = via.value();
  (void)ctl(m);
}

Result<std::string> V2Transfers::promotePart(const std::string& part, const std::string& dest,
                                             const std::string& folder) {
  Status last;
  // Up to six renames, each failure followed by a sleep of 60, 120 up to 360 ms, 1260 ms in all
  // when a sleep function is set.
  for (int k = 1; k <= 6; ++k) {
    last = d_.files.rename(part, dest);
    if (last) return std::string("rename");
    if (d_.sleep) d_.sleep(std::chrono::milliseconds(60 * k));
  }
  // If the copy also fails, the last rename's error is returned and the part is kept.
  if (!d_.files.copyOver(part, dest, folder)) return last.error();
  (void)d_.files.remove(part);
  if (d_.console)
    d_.console(fmt::format("[promote] rename barrado ({}); promovido por copia\n", last.error().message()));
  return std::string("copia");
}

}  // namespace kestrava
