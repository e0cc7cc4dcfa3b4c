#pragma once

namespace kestrava {

// Whether this process runs with an elevated (administrator) token.
bool isElevated();

}  // namespace kestrava
