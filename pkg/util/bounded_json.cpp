/*
 * Refuses JSON that breaks a limit before a tree is built from it. CheckBoundedJSON tests the byte
 * length, then streams the text through LimitSax, whose callbacks count and return false to stop
 * the parser. The two Parse functions here share one template, which runs that check first and
 * then reads the same text again into the chosen JSON type.
 */
#include "pkg/util/bounded_json.h"

#include <fmt/format.h>

namespace qov {

namespace {

// Counts and refuses; keeps no values.
class LimitSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit LimitSax(const JSONLimits& l) : l_(l) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override { return str(s) && value(); }
  bool binary(binary_t&) override { return value(); }
  bool key(string_t& s) override { return str(s) && value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // The parser calls this for bad grammar. When a callback returns false the parse ends without
  // it, so a limit error set by fail() stays in place.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(e.what(), ErrorKind::kProtocol);
    return false;
  }

  const Error& error() const { return error_; }

 private:
  bool fail(std::string msg) {
    error_ = Error(std::move(msg), ErrorKind::kLimit);
    return false;
  }
  bool value() {
    // {"a":[1,2]} counts 5: the object, the key, the array and the two numbers.
    if (++values_ > l_.max_values) return fail(fmt::format("JSON with over {} values", l_.max_values));
    return true;
  }
  bool str(const string_t& s) {
    if (s.size() > l_.max_string) return fail(fmt::format("JSON string over {} bytes", l_.max_string));
    return true;
  }
  bool open() {
    // With max_depth 64, the 64th open container passes and the 65th fails.
    if (++depth_ > l_.max_depth) {
      return fail(fmt::format("JSON nested deeper than {} levels", l_.max_depth));
    }
    return value();
  }
  bool close() {
    depth_--;
    return true;
  }

  const JSONLimits& l_;
  size_t depth_ = 0;
  size_t values_ = 0;
  Error error_;
};

template <class J>
Result<J> parse(std::string_view text, const JSONLimits& limits) {
  QOV_TRY(CheckBoundedJSON(text, limits));
  // Checked above: within depth, so nothing below recurses far; a parse that still throws
  // (it cannot, the same grammar passed) is reported rather than escaping.
  try {
    J out;
    // The flag makes the tree builder throw on a parse error, which the catch below turns into a
    // value.
    nlohmann::detail::json_sax_dom_parser<J> dom(out, true);
    J::sax_parse(text, &dom, J::input_format_t::json, !limits.allow_trailing);
    return out;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::kProtocol);
  }
}

}  // namespace

Result<void> CheckBoundedJSON(std::string_view text, const JSONLimits& limits) {
  // Trailing text counts here too, even when allow_trailing lets the parser ignore it.
  if (text.size() > limits.max_bytes) {
    return Error(fmt::format("JSON text over {} bytes", limits.max_bytes), ErrorKind::kLimit);
  }
  LimitSax sax(limits);
  bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                      !limits.allow_trailing);
  // An empty message means no callback recorded a reason, so a general one is given.
  if (!ok) return sax.error().message().empty() ? Error("invalid JSON", ErrorKind::kProtocol) : sax.error();
  return Ok();
}

Result<nlohmann::json> ParseBoundedJSON(std::string_view text, const JSONLimits& limits) {
  return parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseBoundedOrderedJSON(std::string_view text,
                                                       const JSONLimits& limits) {
  return parse<nlohmann::ordered_json>(text, limits);
}

}  // namespace qov
