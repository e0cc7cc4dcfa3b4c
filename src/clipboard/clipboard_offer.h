// The files offered to the technician (copied on the customer's clipboard or dropped on the
// window) and the drop notifier between the window and the session. One of each per process,
// owned by the agent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace kestrava {

struct OfferItem {
  std::string name;  // base name, UTF-8 (an unpaired surrogate shows as U+FFFD)
  std::int64_t size = 0;
};
void to_json(nlohmann::json& j, const OfferItem& item);

struct OfferSnapshot {
  std::uint64_t generation = 0;
  std::vector<OfferItem> items;
};

// Clipboard reads and window drops share one record: each new offer replaces the last, and a
// fetch names the generation it was offered under.
class ClipboardOffer {
 public:
  // Keeps the regular files among `paths`, in order, and makes them the current offer (even
  // when none is left). File details are read before the lock is taken.
  OfferSnapshot offer(const std::vector<HostPath>& paths, const HostFiles& files);
  // The path offered at `index` under `generation`; nullopt as the generation never matches.
  Result<HostPath> pathAt(std::optional<std::uint64_t> generation, long long index) const;
  std::uint64_t generation() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::vector<HostPath> paths_;
  std::vector<OfferItem> items_;
};

// A fetch's "gid": only a whole number from 0 to 2^64-1 (a JSON number, or a text of decimal
// digits) is a generation; anything else never matches.
std::optional<std::uint64_t> offerGeneration(const nlohmann::json& value);
// A fetch's "index": a number or a text holding one, truncated and kept inside 64 bits, so that
// any out-of-range value is refused by the range check.
long long offerIndex(const nlohmann::json& value);

using DropCallback = std::function<void(const std::vector<HostPath>&)>;

class DropNotifier {
 public:
  // Empty: drops are announced to nobody.
  void set(DropCallback callback);
  // Calls the callback with a copy of a non-empty list. The lock is not held while it runs, so a
  // callback may take its time or replace itself.
  void notify(const std::vector<HostPath>& paths) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const DropCallback> callback_;
};

}  // namespace kestrava
