#include "transfer/json_numbers.h"

#include <cmath>
#include <limits>

namespace kestrava {

std::optional<std::int64_t> saturatingInteger(const nlohmann::json& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything from there on does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> integerField(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  return saturatingInteger(*it);
}

}  // namespace kestrava
