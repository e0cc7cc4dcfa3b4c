// The monitor record that travels to the technician.
#pragma once

#include <nlohmann/json.hpp>

#include "base/geometry.h"

namespace kestrava {

// One display as the technician sees it in host:caps and host:monitor.
struct MonitorInfo {
  int Index = 0;
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  bool Primary = false;  // the first display of the enumeration
  bool operator==(const MonitorInfo&) const = default;
};

// {"height","index","primary","width","x","y"} (the JSON object's keys sort themselves).
void to_json(nlohmann::json& j, const MonitorInfo& m);

}  // namespace kestrava
