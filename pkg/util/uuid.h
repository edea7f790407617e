// Message identifiers: random version-4 UUIDs in lower-case text form.
#pragma once

#include <string>

namespace qov {

// 36 characters, e.g. "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b". Never fails.
std::string GenerateMessageID();

}  // namespace qov
