// The one reader for JSON that comes from outside the process (peers, mail, HTTP bodies,
// files). It checks the text against its limits in a streaming pass, which holds nothing but
// counters, and only then builds a tree: a value nested a hundred thousand levels deep, or a
// megabyte string where a name belongs, is refused before anything recursive ever sees it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov {

struct JSONLimits {
  size_t max_depth = 64;              // arrays and objects open at once
  size_t max_bytes = 4 << 20;         // the whole text
  size_t max_string = 1 << 20;        // one string value or key, in bytes
  size_t max_values = 100000;         // every value, key and container counted once
  bool allow_trailing = false;        // true: the first value is read, anything after it ignored
};

// Errors (kind kLimit for a bound, kProtocol for bad JSON): "JSON text over %d bytes", "JSON
// nested deeper than %d levels", "JSON string over %d bytes", "JSON with over %d values", or
// the parser's own message.
Result<nlohmann::json> ParseBoundedJSON(std::string_view text, const JSONLimits& limits = {});
Result<nlohmann::ordered_json> ParseBoundedOrderedJSON(std::string_view text,
                                                       const JSONLimits& limits = {});
inline Result<nlohmann::json> ParseBoundedJSON(BytesView data, const JSONLimits& limits = {}) {
  return ParseBoundedJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                          limits);
}

// Only the check: Ok when text is one JSON value within limits.
Result<void> CheckBoundedJSON(std::string_view text, const JSONLimits& limits = {});

}  // namespace qov
