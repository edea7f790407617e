/*
 * Builds the API's answers and reads request bodies into checked records. Answers funnel through
 * writeJSON or plainText, and a failed operation becomes a JSON object with status 200, not an
 * HTTP error. DecodeBody checks each known key against its FieldSpec and stores it under the name
 * given there, and the Body accessors rely on those checks when they convert values later.
 */
#include "cmd/qovd/api/http.h"

#include <algorithm>

#include <chrono>

#include "pkg/util/bounded_json.h"

namespace qov::api {

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

Response writeJSON(const OrderedJSON& value) {
  Response r;
  r.content_type = "application/json";
  r.body = DumpJSON(value);
  r.body.push_back('\n');
  return r;
}

Response plainText(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.nosniff = true;
  r.body.assign(message);
  r.body.push_back('\n');
  return r;
}

Response errorObject(std::string_view message) {
  return writeJSON(Sorted({{"error", std::string(message)}, {"status", "error"}}));
}

Response errorObject(const Error& err) { return errorObject(err.message()); }

// Keys should be distinct, because std::sort does not keep equal keys in the order they were
// given. The JSON object keeps insertion order, so sorting first is what fixes the order of the
// output.
OrderedJSON Sorted(Members members) {
  // std::string compares byte by byte.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJSON out = OrderedJSON::object();
  for (auto& [k, v] : members) out.emplace(std::move(k), std::move(v));
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Folds only A to Z; bytes outside ASCII must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error invalid(std::string why) { return Error(std::move(why), ErrorKind::kInvalidArgument); }

}  // namespace

// Parses the text within max_bytes, then walks the object's keys in the order they were sent. The
// first wrong type ends the whole decode, so a caller never gets a half-filled Body.
Result<Body> DecodeBody(std::string_view text, RequestRecord record, size_t max_bytes) {
  JSONLimits limits;
  limits.max_bytes = max_bytes;
  // A single string may fill the whole body, so only the total size bounds it.
  limits.max_string = max_bytes;
  limits.allow_trailing = true;
  auto parsed = ParseBoundedOrderedJSON(text, limits);
  if (!parsed) return parsed.error();
  const OrderedJSON& v = parsed.value();
  Body body;
  if (v.is_null()) return body;  // a null record leaves every key empty
  if (!v.is_object()) return invalid("request body is not an object");
  for (const auto& [key, value] : v.items()) {
    const FieldSpec* field = nullptr;
    for (const auto& f : record) {
      if (EqualFoldASCII(key, f.name)) field = &f;
    }
    if (!field) continue;
    // Storing under the record's own spelling makes "DID" and "did" share one entry, the later one
    // replacing the earlier.
    std::string name(field->name);
    switch (field->type) {
      case FieldType::kString:
        // null leaves the value as an earlier spelling of the key set it.
        if (value.is_null()) break;
        if (!value.is_string()) return invalid("wrong type for " + name);
        body.values_[name] = value.get<std::string>();
        break;
      case FieldType::kStringList: {
        // Unlike a text, a null list replaces an earlier spelling: {"Tags":["a"],"tags":null} ends
        // up as null.
        if (value.is_null()) {
          body.values_[name] = nullptr;
          break;
        }
        if (!value.is_array()) return invalid("wrong type for " + name);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& e : value) {
          if (e.is_null()) {
            list.push_back("");
          } else if (e.is_string()) {
            list.push_back(e.get<std::string>());
          } else {
            return invalid("wrong type in " + name);
          }
        }
        body.values_[name] = std::move(list);
        break;
      }
      case FieldType::kRecord:
      case FieldType::kRecordList: {
        bool list = field->type == FieldType::kRecordList;
        // Only the outer shape is checked. The fields of a record and the entries of a record list
        // are left for the caller to check.
        if (!value.is_null() && (list ? !value.is_array() : !value.is_object())) {
          return invalid("wrong type for " + name);
        }
        body.values_[name] = nlohmann::json(value);
        break;
      }
    }
  }
  return body;
}

std::string Body::Str(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

std::vector<std::string> Body::List(std::string_view name) const {
  std::vector<std::string> out;
  auto it = values_.find(name);
  if (it == values_.end() || !it->second.is_array()) return out;
  // The conversion throws on an entry that is not a string. DecodeBody guarantees strings for
  // kStringList keys, so call this only for those.
  for (const auto& e : it->second) out.push_back(e.get<std::string>());
  return out;
}

// The pointer refers into this Body and is valid only while the Body lives.
const nlohmann::json* Body::Record(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// An empty text or an empty list counts as present here, although Str and List cannot tell it from
// an absent key.
bool Body::Has(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && !it->second.is_null();
}

}  // namespace qov::api
