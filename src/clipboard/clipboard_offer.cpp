/*
 * Keeps a single current offer of customer files under a mutex, numbered by a generation that each
 * offer raises, so that a fetch can tell whether the list it indexes is still the one it was
 * shown. The fetch's gid and index arrive as loose JSON and are normalized before pathAt checks
 * them. DropNotifier passes dropped paths to a replaceable callback without holding its lock
 * during the call.
 */
#include "clipboard/clipboard_offer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "clipboard/clipboard_text.h"
#include "session/event_fields.h"

namespace kestrava {

void to_json(nlohmann::json& j, const OfferItem& item) {
  j = nlohmann::json{{"name", item.name}, {"size", item.size}};
}

OfferSnapshot ClipboardOffer::offer(const std::vector<HostPath>& paths, const HostFiles& files) {
  std::vector<HostPath> kept;
  std::vector<OfferItem> items;
  for (const HostPath& p : paths) {
    const std::optional<FileFacts> facts = files.details(p);
    // Folders and paths whose details cannot be read are skipped, so indexes count only the kept
    // files.
    if (!facts || !facts->regular) continue;
    kept.push_back(p);
    items.push_back({utf8FromUtf16(pathBaseName(p)), facts->size});
  }
  // Generation and paths change under one lock, so a fetch never pairs one offer's paths with
  // another offer's generation.
  std::lock_guard lock(mu_);
  ++generation_;
  paths_ = std::move(kept);
  items_ = items;
  return {generation_, std::move(items)};
}

Result<HostPath> ClipboardOffer::pathAt(std::optional<std::uint64_t> generation,
                                        long long index) const {
  std::lock_guard lock(mu_);
  if (!generation || *generation != generation_) {
    return Error("a lista de arquivos mudou no cliente; copie/arraste de novo");
  }
  if (index < 0 || static_cast<unsigned long long>(index) >= paths_.size()) {
    return Error("arquivo fora da lista oferecida");
  }
  return paths_[static_cast<std::size_t>(index)];
}

std::uint64_t ClipboardOffer::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<std::uint64_t> offerGeneration(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^64 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0 || std::trunc(v) != v) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // For unsigned types, from_chars rejects a leading minus and overflow, and the
    // full-consumption test rejects trailing text such as "1x".
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

long long offerIndex(const nlohmann::json& value) {
  // The clamp keeps the cast to a 64-bit integer in range. For example, 1e30 becomes 9e18 and 2.7
  // truncates to 2.
  return static_cast<long long>(std::clamp(std::trunc(toFloat(value)), -9.0e18, 9.0e18));
}

void DropNotifier::set(DropCallback callback) {
  auto shared = callback ? std::make_shared<const DropCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(mu_);
  callback_ = std::move(shared);
}

void DropNotifier::notify(const std::vector<HostPath>& paths) const {
  std::shared_ptr<const DropCallback> callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  // The callback runs from a shared copy taken under the lock, so set may replace it meanwhile,
  // even from inside the callback.
  if (callback && !paths.empty()) (*callback)(std::vector<HostPath>(paths));
}

}  // namespace kestrava
