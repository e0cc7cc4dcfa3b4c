// Reading the fields of an event payload: a field of the wrong type reads as the empty text,
// false or 0, so a malformed event degrades into defaults instead of failing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kestrava {

// A JSON number, or a string holding a decimal number; anything else, and any value that is not
// finite, reads as 0.
double toFloat(const nlohmann::json& value);

std::string fieldText(const nlohmann::json& payload, const char* key);
bool fieldFlag(const nlohmann::json& payload, const char* key);
// Through toFloat.
double fieldNumber(const nlohmann::json& payload, const char* key);

}  // namespace kestrava
