// The HTTP API's requests and answers as plain values, and the conventions every endpoint
// shares: JSON answers, plain-text errors, request records read from a JSON body. The HTTP
// machinery itself (Beast, sockets) stays in http_server.cpp.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/plain_json.h"

namespace qov::api {

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  // Query parameters in order, decoded ('+' is a space).
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  // Ends when the client goes away (or the server closes).
  Context ctx = Context::Background();

  // The first value of the parameter; empty when it is absent.
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  bool nosniff = false;  // X-Content-Type-Options: nosniff
  bool close = false;    // end the connection after this answer
  std::string allow;     // Allow header of a 405
};

// status 200, "application/json", the value as one document followed by a line feed, with <, >
// and & escaped.
Response writeJSON(const OrderedJSON& value);
// A plain-text error: the message and a line feed, "text/plain; charset=utf-8", nosniff.
Response plainText(int status, std::string_view message);
// The answer to a failed operation: {"error": message, "status": "error"}.
Response errorObject(const Error& err);
Response errorObject(std::string_view message);

// An object with its keys in ascending byte order, whatever order they are given in.
using Members = std::vector<std::pair<std::string, OrderedJSON>>;
OrderedJSON Sorted(Members members);

// A key of a request record.
enum class FieldType { kString, kStringList, kRecord, kRecordList };
struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;  // the endpoint answers 400 "... required" without it
  std::string_view description;
};
using RequestRecord = std::span<const FieldSpec>;

// A request record read from a body: one JSON value (anything after it is not read), keys matched
// regardless of letter case (the last of several spellings wins), unknown keys ignored.
class Body {
 public:
  // The text value; empty when absent or null.
  std::string Str(std::string_view name) const;
  // The list value; null entries read as empty texts. Empty when absent or null.
  std::vector<std::string> List(std::string_view name) const;
  // The record (an object) or record list (an array) as JSON; absent or null gives nothing.
  const nlohmann::json* Record(std::string_view name) const;
  // Whether the key came with a value other than null.
  bool Has(std::string_view name) const;

 private:
  friend Result<Body> DecodeBody(std::string_view text, RequestRecord record, size_t max_bytes);
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// Fails (the caller answers 400 "invalid request") on an empty body, a body that is not JSON,
// a value that is not an object or null, or a value of the wrong type for a key.
Result<Body> DecodeBody(std::string_view text, RequestRecord record, size_t max_bytes);

// Milliseconds since the Unix epoch.
int64_t NowMillis();

}  // namespace qov::api
