#include "transfer/json_numbers.h"

#include <cmath>
#include <limits>

namespace kestrava {

std::int64_t saturatedInt(double value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; anything from there on does not fit.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> saturatingInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    // Whole numbers keep every digit; through a double they would lose the low ones.
    const auto u = value.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(u > kMax ? kMax : u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  return saturatedInt(value.get<double>());
}

std::optional<std::int64_t> integerField(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  return saturatingInteger(*it);
}

}  // namespace kestrava
