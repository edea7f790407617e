// The plain JSON form of qov.v1 records: snake_case schema names, empty fields left out,
// bytes as base64, enums as numbers, map keys sorted, and each oneof group always present
// under its capitalised name ({"Content":{"TextPart":{...}}} or {"Content":null}).
#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace qov {

using OrderedJSON = nlohmann::ordered_json;

OrderedJSON ToPlainJSON(const google::protobuf::Message& msg);

// Reads the plain form back into msg (cleared first). Keys match field names exactly or
// case-insensitively; unknown keys and null values are ignored, missing keys leave fields
// empty. Oneof groups are not read. Fails on a value of the wrong type or bad base64.
Result<void> FromPlainJSON(const nlohmann::json& json, google::protobuf::Message* msg);
Result<void> FromPlainJSONText(std::string_view text, google::protobuf::Message* msg);

// Serialises as the daemon's JSON writer does everywhere: compact (indent < 0) or indented by
// `indent` spaces, with <, > and & escaped as \u003c, \u003e, \u0026 and invalid UTF-8
// replaced by U+FFFD.
std::string DumpJSON(const OrderedJSON& json, int indent = -1);

// "agent_msg" -> "AgentMsg", "a2a_task" -> "A2ATask", "url" -> "Url".
std::string OneofMemberName(std::string_view field_name);

}  // namespace qov
