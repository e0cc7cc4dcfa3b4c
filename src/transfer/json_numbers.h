// Numbers from the technician's JSON as integers. Converting an out-of-range double to an
// integer is undefined behaviour in C++, so every conversion saturates.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace kestrava {

// Truncated toward zero and held to the int64 range; NaN is 0.
std::int64_t saturatedInt(double value);
// A JSON number truncated toward zero and held to the int64 range; nothing for any other type.
std::optional<std::int64_t> saturatingInteger(const nlohmann::json& value);
// The member `key` of an object through saturatingInteger; nothing when missing.
std::optional<std::int64_t> integerField(const nlohmann::json& payload, const char* key);

}  // namespace kestrava
