// The technician's block of the customer's input: block_input:set and its heartbeats.
#pragma once

#include <vector>

#include "input/input_block.h"
#include "session/router.h"

namespace kestrava {

std::vector<EventRoute> blockRoutes(InputBlock& block);

}  // namespace kestrava
