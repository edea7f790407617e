// Message identifiers: random version-4 UUIDs in lower-case text form.
#pragma once

#include <string>
#include <string_view>

namespace qov {

// 36 characters, e.g. "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b". Never fails.
std::string GenerateMessageID();

// prefix + a decimal number of nanoseconds since the Unix epoch ("msg-1715000000123456789"),
// strictly increasing within the process: two calls in one clock tick, or after the clock was
// stepped back, still give different identifiers. Thread-safe.
std::string TimeOrderedID(std::string_view prefix);

}  // namespace qov
