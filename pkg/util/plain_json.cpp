/*
 * Converts protobuf messages to ordered JSON and back through descriptors and reflection, so no
 * message type needs code of its own. Writing walks the fields in schema order and recurses
 * through ScalarValue for nested messages. Reading walks the JSON keys instead, finds a field for
 * each, and recurses through SetValue. The two directions are not symmetric: oneof groups are
 * written but skipped on reading, so a round trip drops them. Reading stops at the first error and
 * leaves in the message what was stored before it. DumpJSON is the separate last step from the
 * JSON tree to text.
 */
#include "pkg/util/plain_json.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "pkg/util/bytes.h"

namespace qov {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Underscores are dropped and raise the letter after them, so a run of underscores counts as one.
// Characters other than lower-case letters pass through unchanged.
std::string OneofMemberName(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && std::islower(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
    out.push_back(c);
    // A lower-case letter after a digit starts a new word ("a2a" -> "A2A").
    upper = std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  return out;
}

namespace {

std::string Capitalise(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// An index of -1 reads a singular field, and 0 or more reads that element of a repeated one. A
// singular field that is not set yields its default, so callers decide beforehand whether to write
// it. 64-bit integers stay JSON numbers, unlike in protobuf's own JSON mapping, which quotes them.
OrderedJSON ScalarValue(const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FD::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FD::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FD::TYPE_BYTES) return Base64Encode(AsBytes(s));
      return s;
    }
    case FD::CPPTYPE_MESSAGE:
      return ToPlainJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Decides by value for scalars but by presence for messages: a nested message that is set but
// empty is still written, while a proto3 optional number explicitly set to 0 is left out. Takes
// singular fields only.
bool IsEmptyScalar(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FD::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_STRING: return r->GetString(m, f).empty();
    case FD::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

OrderedJSON MapValue(const pb::Message& m, const FD* f) {
  // Map entries come out sorted by key, as encoding/json-style writers do.
  const pb::Reflection* r = m.GetReflection();
  const FD* key_f = f->message_type()->map_key();
  const FD* val_f = f->message_type()->map_value();
  std::map<std::string, OrderedJSON> sorted;
  for (int i = 0; i < r->FieldSize(m, f); i++) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    OrderedJSON k = ScalarValue(entry, key_f, -1);
    // JSON object keys must be strings, so integer and bool keys use their JSON text. Sorting is
    // therefore by text: the integer keys 2 and 10 come out as "10", "2".
    std::string key = k.is_string() ? k.get<std::string>() : k.dump();
    sorted[key] = ScalarValue(entry, val_f, -1);
  }
  OrderedJSON out = OrderedJSON::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace

OrderedJSON ToPlainJSON(const pb::Message& m) {
  OrderedJSON out = OrderedJSON::object();
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); i++) {
    const FD* f = d->field(i);
    // real_containing_oneof skips the synthetic oneof that protobuf makes for a proto3 optional
    // field, so such a field is handled below as an ordinary one.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (o->field(0) != f) continue;  // the group is written once, where it starts
      const FD* set = r->GetOneofFieldDescriptor(m, o);
      std::string key = Capitalise(o->name());
      if (set == nullptr) {
        out[key] = nullptr;
      } else {
        OrderedJSON member = OrderedJSON::object();
        // Presence alone decides here, without IsEmptyScalar, so a member set to 0 or to an empty
        // string is still written and the reader can tell which member was chosen.
        member[OneofMemberName(set->name())] = ScalarValue(m, set, -1);
        out[key] = std::move(member);
      }
      continue;
    }
    if (f->is_map()) {
      if (r->FieldSize(m, f) > 0) out[f->name()] = MapValue(m, f);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      OrderedJSON arr = OrderedJSON::array();
      for (int k = 0; k < n; k++) arr.push_back(ScalarValue(m, f, k));
      out[f->name()] = std::move(arr);
    } else if (!IsEmptyScalar(m, f)) {
      out[f->name()] = ScalarValue(m, f, -1);
    }
  }
  return out;
}

namespace {

// Names both the JSON type and the schema type, as in "cannot unmarshal string into field M.f of
// type int32". A number out of range gets the same text with "number". For a map value, m is the
// entry message, so the entry type is named instead of the outer one.
Error TypeError(const nlohmann::json& v, const pb::Message& m, const FD* f) {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", v.type_name(),
                           m.GetDescriptor()->name(), f->name(), f->type_name()),
               ErrorKind::kInvalidArgument);
}

// The exact name is tried first, so fields that differ only in case can each be reached by their
// own spelling. Otherwise the first match in schema order wins; null means the key is unknown.
const FD* FindField(const pb::Descriptor* d, const std::string& key) {
  if (const FD* f = d->FindFieldByName(key)) return f;
  for (int i = 0; i < d->field_count(); i++) {
    const std::string& n = d->field(i)->name();
    if (n.size() == key.size() &&
        std::equal(n.begin(), n.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return d->field(i);
    }
  }
  return nullptr;
}

// Stores v in *out only if it is an integer that fits T. A number written with a fraction or
// exponent, such as 1.0, is a float to the JSON library and is refused. On false, *out is left
// unset.
template <class T>
bool IntegerIn(const nlohmann::json& v, T* out) {
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned and negative ones as signed. Reading
    // through the matching type keeps values above the int64 maximum intact.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      *out = static_cast<T>(u);
      return true;
    }
    auto s = v.get<int64_t>();
    // For an unsigned T the minimum is 0, so -1 fails the first test. The upper bound is compared
    // as unsigned because the uint64 maximum does not fit int64; s > 0 guards that cast.
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return false;
    *out = static_cast<T>(s);
    return true;
  }
  return false;
}

// Sets one value of field f (appending when repeated).
Result<void> SetValue(const nlohmann::json& v, pb::Message* m, const FD* f) {
  const pb::Reflection* r = m->GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      int32_t x;
      if (!IntegerIn(v, &x)) return TypeError(v, *m, f);
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      break;
    }
    case FD::CPPTYPE_INT64: {
      int64_t x;
      if (!IntegerIn(v, &x)) return TypeError(v, *m, f);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      break;
    }
    case FD::CPPTYPE_UINT32: {
      uint32_t x;
      if (!IntegerIn(v, &x)) return TypeError(v, *m, f);
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      break;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t x;
      if (!IntegerIn(v, &x)) return TypeError(v, *m, f);
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      break;
    }
    case FD::CPPTYPE_ENUM: {
      int32_t x;
      if (!IntegerIn(v, &x)) return TypeError(v, *m, f);
      rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      break;
    }
    case FD::CPPTYPE_DOUBLE:
    case FD::CPPTYPE_FLOAT: {
      // Integers are accepted too: 3 fills a double field as 3.0.
      if (!v.is_number()) return TypeError(v, *m, f);
      double x = v.get<double>();
      if (f->cpp_type() == FD::CPPTYPE_DOUBLE) rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      else rep ? r->AddFloat(m, f, float(x)) : r->SetFloat(m, f, float(x));
      break;
    }
    case FD::CPPTYPE_BOOL:
      if (!v.is_boolean()) return TypeError(v, *m, f);
      rep ? r->AddBool(m, f, v.get<bool>()) : r->SetBool(m, f, v.get<bool>());
      break;
    case FD::CPPTYPE_STRING: {
      if (!v.is_string()) return TypeError(v, *m, f);
      std::string s = v.get<std::string>();
      if (f->type() == FD::TYPE_BYTES) {
        Bytes b;
        if (!Base64Decode(s, &b)) {
          return Error(fmt::format("illegal base64 data in field {}", f->name()),
                       ErrorKind::kInvalidArgument);
        }
        s = ToString(b);
      }
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      break;
    }
    case FD::CPPTYPE_MESSAGE: {
      // The nested message is attached before it is filled, so a failure inside it leaves a partly
      // read one in m.
      pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      QOV_TRY(FromPlainJSON(v, sub));
      break;
    }
  }
  return Ok();
}

}  // namespace

Result<void> FromPlainJSON(const nlohmann::json& json, pb::Message* m) {
  // Clearing comes before the type check, so even input that is not an object leaves m empty.
  m->Clear();
  if (!json.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into {}", json.type_name(),
                             m->GetDescriptor()->name()),
                 ErrorKind::kInvalidArgument);
  }
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  for (auto& [key, v] : json.items()) {
    const FD* f = FindField(d, key);
    if (f == nullptr || f->real_containing_oneof() != nullptr || v.is_null()) continue;
    if (f->is_map()) {
      if (!v.is_object()) return TypeError(v, *m, f);
      // Two keys that differ only in case can reach the same field. Clearing here makes the later
      // one replace the earlier instead of adding to it; the repeated branch does the same.
      r->ClearField(m, f);
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (auto& [mk, mv] : v.items()) {
        pb::Message* entry = r->AddMessage(m, f);
        // Only string keys are read back. For another key type an empty object passes, and the
        // first entry fails.
        if (kf->cpp_type() != FD::CPPTYPE_STRING) return TypeError(v, *m, f);
        entry->GetReflection()->SetString(entry, kf, mk);
        // A null value keeps the key, with the value type's default. In a list, by contrast, a
        // null element reaches SetValue and fails.
        if (!mv.is_null()) {
          QOV_TRY(SetValue(mv, entry, vf));
        }
      }
    } else if (f->is_repeated()) {
      if (!v.is_array()) return TypeError(v, *m, f);
      r->ClearField(m, f);
      for (auto& item : v) {
        QOV_TRY(SetValue(item, m, f));
      }
    } else {
      QOV_TRY(SetValue(v, m, f));
    }
  }
  return Ok();
}

Result<void> FromPlainJSONText(std::string_view text, pb::Message* m) {
  // With exceptions turned off, a parse failure comes back as a discarded value. That case returns
  // before FromPlainJSON runs, so m keeps its old contents.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON", ErrorKind::kInvalidArgument);
  return FromPlainJSON(j, m);
}

std::string DumpJSON(const OrderedJSON& json, int indent) {
  std::string s = json.dump(indent, ' ', false, OrderedJSON::error_handler_t::replace);
  // <, > and & only occur inside strings in JSON text, so escaping them here is safe.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. One escape replaces all three: i
      // moves on by 2 here and by 1 in the loop header.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace qov
