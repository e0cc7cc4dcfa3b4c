/*
 * Each reader looks its key up once and accepts only the matching JSON type, so a boolean stored
 * as the text "true" reads as false; fieldNumber alone converts, through toFloat.
 */
#include "session/event_fields.h"

#include <charconv>
#include <cmath>

namespace kestrava {

using nlohmann::json;

double toFloat(const json& value) {
  double v = 0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;  // from_chars takes only a minus sign
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Rejects empty text, a parse error and trailing text: in "1e" parsing stops at the e, so ptr
    // != last and it reads as 0.
    if (ec != std::errc() || ptr != last || first == last) return 0;
  }
  // Infinity and NaN, from either branch, read as 0.
  return std::isfinite(v) ? v : 0;
}

std::string fieldText(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool fieldFlag(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

double fieldNumber(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? 0 : toFloat(*it);
}

}  // namespace kestrava
