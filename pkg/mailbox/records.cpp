/*
 * Writes mailbox records as JSON text and reads them back without building a document tree.
 * Encoding appends straight to the caller's string, field by field. Decoding describes a record as
 * a table of keys, kinds and target pointers, and the JSON parser drives RecordSax, which finds
 * the field for each key and stores the value that follows directly into the record. Because
 * fields are filled as they arrive, a failed decode can leave the record partly filled.
 */
#include "pkg/mailbox/records.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qov::mailbox {

namespace {

// ---- encoding ---------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i, uint32_t* rune) {
  // b does no bounds check; cont does, so b(k) for k above 0 is used only after cont(k) has
  // passed. The caller must ensure i is inside s.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives 3 <<
  // 6 | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *rune = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Three bytes must encode at least 0x800, otherwise a shorter form exists, and surrogate
    // halves are not valid in UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The lead byte F4 alone does not bound the value: F4 90 80 80 gives 0x110000, just past the
    // last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

void appendString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t rune = 0;
    size_t n = utf8Length(s, i, &rune);
    // Only one byte is skipped, so each bad byte gets its own replacement: a cut-off E2 82 at the
    // end yields two.
    if (n == 0) {
      *out += "\\ufffd";
      i++;
    } else if (rune == 0x2028 || rune == 0x2029) {
      *out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

void appendBase64(BytesView b, std::string* out) {
  out->push_back('"');
  *out += Base64Encode(b);
  out->push_back('"');
}

// Writes "key": with a leading comma for every field after the first.
struct ObjectWriter {
  std::string* out;
  bool first = true;
  // k is written without escaping, so it must be a plain literal such as the names below.
  void key(const char* k) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    *out += k;
    *out += "\":";
  }
};

// ---- decoding ---------------------------------------------------------------------------------

enum class Kind { kString, kStringList, kBytes, kBytesList, kInt };

// target is cast according to kind without a check: kString needs std::string, kStringList a
// vector of them, kBytes Bytes, kBytesList a vector of Bytes, kInt int64_t. key must be lower
// case, or folded keys will not match it.
struct Field {
  const char* key;
  Kind kind;
  void* target;
};

// Folds a key as JSON decoders of other nodes do: ASCII letters to lower case, and the two
// non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k, LONG S to s).
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); i++) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Event handler for the JSON parser; returning false from an event stops the parse. depth_ counts
// the open objects and arrays: at 1 a value belongs to the current field, at 2 with in_list_ set
// it is a list element, and other values are skipped.
class RecordSax {
 public:
  RecordSax(std::vector<Field> fields, const char* what)
      : fields_(std::move(fields)), what_(what) {}
  const std::string& error() const { return error_; }

  bool null() { return scalar(Type::kNull); }
  bool boolean(bool) { return scalar(Type::kBool); }
  bool number_integer(int64_t v) {
    int_ = v;
    return scalar(Type::kInt);
  }
  bool number_unsigned(uint64_t v) {
    // Values beyond int64_t are treated like fractions, so an integer field refuses
    // 9223372036854775808 instead of wrapping it to a negative number.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(Type::kFloat);
    int_ = static_cast<int64_t>(v);
    return scalar(Type::kInt);
  }
  bool number_float(double, const std::string&) { return scalar(Type::kFloat); }
  bool string(std::string& s) {
    // Points at the parser's own string, so it is used, and possibly moved from, only within this
    // event.
    str_ = &s;
    return scalar(Type::kString);
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(size_t) { return open(Type::kObject); }
  bool start_array(size_t) { return open(Type::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ != 1) return true;  // a key inside a skipped value
    // Without a match this stays null, which makes the value of an unknown key be skipped.
    current_ = nullptr;
    std::string folded = foldKey(k);
    for (auto& f : fields_) {
      // An exact match ends the search, while a folded one ("Op" for "op") is kept only until an
      // exact one turns up.
      if (k == f.key) {
        current_ = &f;
        break;
      }
      if (!current_ && folded == f.key) current_ = &f;
    }
    return true;
  }

  bool parse_error(size_t pos, const std::string&, const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> after the tag.
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return fail("invalid json: " + msg);
  }

 private:
  enum class Type { kNull, kBool, kInt, kFloat, kString, kObject, kArray };

  static const char* typeName(Type t) {
    switch (t) {
      case Type::kNull:
        return "null";
      case Type::kBool:
        return "bool";
      case Type::kInt:
      case Type::kFloat:
        return "number";
      case Type::kString:
        return "string";
      case Type::kObject:
        return "object";
      case Type::kArray:
        return "array";
    }
    return "value";
  }

  bool fail(std::string msg) {
    // The first error wins, so a later report cannot hide the cause.
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  bool typeError(Type got, const char* want) {
    // Needs current_ to be set; fieldValue returns early without it, and in_list_ is set only for
    // a known field.
    return fail(fmt::format("\"{}\" must be {}, not {}", current_->key, want, typeName(got)));
  }

  bool decodeBase64(Bytes* out) {
    if (!Base64Decode(*str_, out)) {
      return fail(fmt::format("illegal base64 data in \"{}\"", current_->key));
    }
    return true;
  }

  // A value that is not an object or an array.
  bool scalar(Type t) {
    if (depth_ == 0) {
      if (t == Type::kNull) return true;  // a null record decodes to an empty one
      return fail(fmt::format("cannot decode {} as {}", typeName(t), what_));
    }
    if (depth_ == 1) return fieldValue(t);
    // current_ still names the list's field here, since key() changes it only at depth 1.
    if (depth_ == 2 && in_list_) return listElement(t);
    return true;  // inside a skipped value
  }

  bool fieldValue(Type t) {
    if (!current_) return true;
    switch (current_->kind) {
      case Kind::kString:
        // Null leaves a string or integer as it was, whereas byte and list fields are emptied by
        // it.
        if (t == Type::kNull) return true;
        if (t != Type::kString) return typeError(t, "a string");
        *static_cast<std::string*>(current_->target) = std::move(*str_);
        return true;
      case Kind::kBytes: {
        auto* target = static_cast<Bytes*>(current_->target);
        if (t == Type::kNull) {
          target->clear();
          return true;
        }
        if (t != Type::kString) return typeError(t, "a base64 string");
        // A repeated key starts again from an empty value.
        target->clear();
        return decodeBase64(target);
      }
      case Kind::kInt:
        if (t == Type::kNull) return true;
        if (t != Type::kInt) return typeError(t, "an integer");
        *static_cast<int64_t*>(current_->target) = int_;
        return true;
      case Kind::kStringList:
      case Kind::kBytesList:
        if (t == Type::kNull) {
          clearList();
          return true;
        }
        return typeError(t, "an array of strings");
    }
    return true;
  }

  bool listElement(Type t) {
    if (t != Type::kNull && t != Type::kString) return typeError(t, "an array of strings");
    // Counted before the element is stored: entry 4096 is accepted, entry 4097 fails the decode.
    if (++list_entries_ > kMaxListEntries) {
      return fail(fmt::format("\"{}\" has more than {} entries", current_->key, kMaxListEntries));
    }
    if (current_->kind == Kind::kStringList) {
      auto* list = static_cast<std::vector<std::string>*>(current_->target);
      // A null element becomes an empty string, so the later elements keep their positions.
      list->push_back(t == Type::kNull ? std::string() : std::move(*str_));
      return true;
    }
    auto* list = static_cast<std::vector<Bytes>*>(current_->target);
    // The element is added before it is decoded, so after bad base64 it remains in the list.
    list->emplace_back();
    if (t == Type::kNull) return true;
    return decodeBase64(&list->back());
  }

  void clearList() {
    if (current_->kind == Kind::kStringList) {
      static_cast<std::vector<std::string>*>(current_->target)->clear();
    } else {
      static_cast<std::vector<Bytes>*>(current_->target)->clear();
    }
  }

  bool open(Type t) {
    // Checked for skipped values too, so unknown keys cannot carry deeper nesting.
    if (depth_ >= kMaxJSONDepth) return fail("invalid json: exceeded max depth");
    if (depth_ == 0 && t != Type::kObject) {
      return fail(fmt::format("cannot decode {} as {}", typeName(t), what_));
    }
    // Under an unknown key this branch is passed over and only the depth is tracked.
    if (depth_ == 1 && current_) {
      bool list = current_->kind == Kind::kStringList || current_->kind == Kind::kBytesList;
      if (!list || t != Type::kArray) {
        return typeError(t, list ? "an array of strings" : "a scalar");
      }
      // A second array under the same key replaces the first and gets a fresh entry count.
      clearList();
      in_list_ = true;
      list_entries_ = 0;
    } else if (depth_ == 2 && in_list_) {
      return typeError(t, "an array of strings");
    }
    depth_++;
    return true;
  }

  bool close() {
    depth_--;
    // Back at depth 1 the list is over. In {"message_ids":["a"]} the object opens depth 1, the
    // array depth 2 where "a" is stored, and the closing bracket returns to 1.
    if (depth_ == 1) in_list_ = false;
    return true;
  }

  // current_ points into this vector, so it must not grow or shrink during a parse.
  std::vector<Field> fields_;
  const char* what_;
  Field* current_ = nullptr;
  int depth_ = 0;
  bool in_list_ = false;
  size_t list_entries_ = 0;
  std::string* str_ = nullptr;
  int64_t int_ = 0;
  std::string error_;
};

Result<void> decode(BytesView body, std::vector<Field> fields, const char* what) {
  RecordSax sax(std::move(fields), what);
  // sax_parse is strict by default, so trailing text fails even after all fields have been stored.
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax);
  if (!ok) {
    return Error(sax.error().empty() ? "invalid json" : sax.error(), ErrorKind::kProtocol);
  }
  return Ok();
}

size_t decimalDigits(uint64_t n) {
  // Starts at 1 because zero also takes one digit; 1000 gives 4.
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

}  // namespace

void AppendJSON(const MailboxRequest& req, std::string* out) {
  ObjectWriter w{out};
  out->push_back('{');
  w.key("op");
  // The operation is written even when empty; the other fields appear only when they hold
  // something.
  appendString(req.Op, out);
  if (!req.ReceiverDID.empty()) {
    w.key("receiver_did");
    appendString(req.ReceiverDID, out);
  }
  if (!req.MessageIDs.empty()) {
    w.key("message_ids");
    out->push_back('[');
    for (size_t i = 0; i < req.MessageIDs.size(); i++) {
      if (i > 0) out->push_back(',');
      appendString(req.MessageIDs[i], out);
    }
    out->push_back(']');
  }
  if (!req.Envelope.empty()) {
    w.key("envelope");
    appendBase64(req.Envelope, out);
  }
  out->push_back('}');
}

void AppendJSON(const MailboxResponse& resp, std::string* out) {
  ObjectWriter w{out};
  out->push_back('{');
  w.key("status");
  appendString(resp.Status, out);
  if (!resp.Messages.empty()) {
    w.key("messages");
    out->push_back('[');
    for (size_t i = 0; i < resp.Messages.size(); i++) {
      if (i > 0) out->push_back(',');
      appendBase64(resp.Messages[i], out);
    }
    out->push_back(']');
  }
  if (!resp.Error.empty()) {
    w.key("error");
    appendString(resp.Error, out);
  }
  // Zero is left out, and a decoder starting from an empty record ends up with zero again.
  if (resp.Count != 0) {
    w.key("count");
    *out += std::to_string(resp.Count);
  }
  out->push_back('}');
}

std::string EncodeJSON(const MailboxRequest& req) {
  std::string out;
  AppendJSON(req, &out);
  return out;
}

std::string EncodeJSON(const MailboxResponse& resp) {
  std::string out;
  AppendJSON(resp, &out);
  return out;
}

size_t FetchAnswerSize(size_t n, size_t b64_total) {
  // An empty answer carries neither messages nor count, and n - 1 below would wrap around for
  // zero.
  if (n == 0) return sizeof(R"({"status":"ok"})") - 1;
  // {"status":"ok","messages":["..",".."],"count":n}
  constexpr size_t kHead = sizeof(R"({"status":"ok","messages":[)") - 1;
  constexpr size_t kTail = sizeof(R"(],"count":})") - 1;
  // Two quotes per message, a comma between messages, and the digits of the count. For two
  // messages of 4 characters each: 27 + 8 + 4 + 1 + 11 + 1 = 52. This must follow any change to
  // the response encoder.
  return kHead + b64_total + 2 * n + (n - 1) + kTail + decimalDigits(n);
}

Result<void> DecodeJSON(BytesView body, MailboxRequest* out) {
  return decode(body,
                {{"op", Kind::kString, &out->Op},
                 {"receiver_did", Kind::kString, &out->ReceiverDID},
                 {"message_ids", Kind::kStringList, &out->MessageIDs},
                 {"envelope", Kind::kBytes, &out->Envelope}},
                "a mailbox request");
}

Result<void> DecodeJSON(BytesView body, MailboxResponse* out) {
  // The count must be written as an integer: 3 is accepted, 3.0 arrives as a float and is refused.
  return decode(body,
                {{"status", Kind::kString, &out->Status},
                 {"messages", Kind::kBytesList, &out->Messages},
                 {"error", Kind::kString, &out->Error},
                 {"count", Kind::kInt, &out->Count}},
                "a mailbox response");
}

}  // namespace qov::mailbox
