// The JSON records of the "/qov/mailbox/1.0" protocol: a request and a response, their
// operation and status names, and their text form. Encoding writes the keys in a fixed order and
// leaves empty fields out; envelopes travel as standard base64 with padding. Decoding ignores
// unknown keys, matches keys without regard to letter case, leaves missing keys empty and
// refuses values of the wrong type, "envelope"/"messages" entries that are not base64, nesting
// deeper than kMaxJSONDepth, lists longer than kMaxListEntries, and anything after the
// top-level value. No sockets here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::mailbox {

inline constexpr const char* kMailboxProtocol = "/qov/mailbox/1.0";

using MailboxOp = std::string;
inline constexpr const char* kOpStore = "store";
inline constexpr const char* kOpFetch = "fetch";
inline constexpr const char* kOpAck = "ack";

inline constexpr const char* kStatusOK = "ok";
inline constexpr const char* kStatusEmpty = "empty";
inline constexpr const char* kStatusError = "error";

inline constexpr int kMaxJSONDepth = 10000;
// Entries of "message_ids" or "messages": a fetch answers at most one mailbox (1000 envelopes)
// and an acknowledgement names what one fetch brought, so honest peers stay far below it, and a
// 4 MiB frame of empty strings cannot become millions of allocations.
inline constexpr size_t kMaxListEntries = 4096;

// Keys, in the order they are written: "op", "receiver_did", "message_ids", "envelope".
struct MailboxRequest {
  MailboxOp Op;
  std::string ReceiverDID;
  std::vector<std::string> MessageIDs;
  Bytes Envelope;  // the binary QOVEnvelope

  bool operator==(const MailboxRequest&) const = default;
};

// Keys, in the order they are written: "status", "messages", "error", "count".
struct MailboxResponse {
  std::string Status;
  std::vector<Bytes> Messages;  // binary QOVEnvelopes
  std::string Error;
  int64_t Count = 0;

  bool operator==(const MailboxResponse&) const = default;
};

// JSON text appended to out (HTML-sensitive characters, U+2028/U+2029 and invalid UTF-8 are
// escaped, so the text is byte-for-byte what other nodes write).
void AppendJSON(const MailboxRequest& req, std::string* out);
void AppendJSON(const MailboxResponse& resp, std::string* out);
std::string EncodeJSON(const MailboxRequest& req);
std::string EncodeJSON(const MailboxResponse& resp);

// The length of EncodeJSON of a fetch answer {"status":"ok","messages":[...],"count":n} whose n
// messages take b64_total base64 characters together.
size_t FetchAnswerSize(size_t n, size_t b64_total);
// Base64 characters of an n-byte value.
inline size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Decodes body into *out (which should start empty). A top-level null leaves *out as it is.
// Errors (kProtocol): the text says what was wrong, e.g. "invalid json: ...", "illegal base64
// data in \"envelope\"", "\"op\" must be a string".
Result<void> DecodeJSON(BytesView body, MailboxRequest* out);
Result<void> DecodeJSON(BytesView body, MailboxResponse* out);

}  // namespace qov::mailbox
