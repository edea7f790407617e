// The JSON records of the mailbox protocol: the exact text we write, and what we accept.
#include "pkg/mailbox/records.h"

#include <gtest/gtest.h>

namespace qov::mailbox {
namespace {

Bytes B(std::string_view s) { return ToBytes(s); }

// The encoder always writes "op", even when empty, while an empty receiver, ID list or envelope
// drops its key altogether. The envelope bytes 0a 01 61 come out as the base64 text CgFh.
TEST(MailboxRecords, EncodesKeysInOrderAndLeavesEmptyOut) {
  struct Case {
    MailboxRequest req;
    std::string want;
  } cases[] = {
      {{"fetch", "did:key:zA", {}, {}}, R"({"op":"fetch","receiver_did":"did:key:zA"})"},
      {{"", "", {}, {}}, R"({"op":""})"},
      {{"ack", "d", {"m1", "m2"}, {}},
       R"({"op":"ack","receiver_did":"d","message_ids":["m1","m2"]})"},
      {{"store",
        "d",
        {"x"},
        B("\x0a\x01"
          "a")},
       R"({"op":"store","receiver_did":"d","message_ids":["x"],"envelope":"CgFh"})"},
  };
  // The comparison is on the whole text, so a change in key order or spacing fails here even if
  // the JSON means the same.
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.req), c.want);

  struct RCase {
    MailboxResponse resp;
    std::string want;
  } rcases[] = {
      {{"ok", {}, "", 0}, R"({"status":"ok"})"},
      {{"empty", {}, "", 0}, R"({"status":"empty"})"},
      {{"error", {}, "mailbox full (1000 messages)", 0},
       R"j({"status":"error","error":"mailbox full (1000 messages)"})j"},
      {{"ok", {B("ab"), B("abc")}, "", 2},
       R"({"status":"ok","messages":["YWI=","YWJj"],"count":2})"},
      {{"ok", {}, "", -3}, R"({"status":"ok","count":-3})"},
  };
  // Only a zero count is left out: -3 is still written, so the test is "not zero" rather than
  // "greater than zero".
  for (const auto& c : rcases) EXPECT_EQ(EncodeJSON(c.resp), c.want);
}

TEST(MailboxRecords, EscapesTextAsOtherNodesDo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"é中😀", "\"é中😀\""},
      {"\xff"
       "a\xc3",
       R"("\ufffda\ufffd")"},                       // invalid bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    // The text travels in the error field, which is written only when not empty, so every input
    // here must have at least one byte. Each expected string carries its own quotes.
    MailboxResponse r{"error", {}, c.in, 0};
    EXPECT_EQ(EncodeJSON(r), R"({"status":"error","error":)" + c.want + "}") << c.in;
  }
}

// Keys match without regard to case, unknown keys are skipped whatever they hold, and null leaves
// a field at its default. A repeated list key replaces the earlier list instead of adding to it:
// ["x"] followed by ["y"] leaves just ["y"].
TEST(MailboxRecords, DecodesWhatOthersMayWrite) {
  struct Case {
    std::string json;
    MailboxRequest want;
  } cases[] = {
      {R"({"op":"store","receiver_did":"d","envelope":"CgFh"})",
       {"store",
        "d",
        {},
        B("\x0a\x01"
          "a")}},
      {R"({"OP":"fetch","Receiver_DID":"d"})", {"fetch", "d", {}, {}}},
      // LONG S folds to s and KELVIN SIGN to k, as in other nodes' decoders.
      {"{\"op\":\"ack\",\"me\xc5\xbf\xc5\xbf"
       "age_ids\":[\"a\"]}",
       {"ack", "", {"a"}, {}}},
      {R"({"op":"x","extra":{"deep":[1,{"op":"no"}]},"n":1.5,"t":true})", {"x", "", {}, {}}},
      {R"({"op":null,"receiver_did":null,"message_ids":null,"envelope":null})", {}},
      {R"({"message_ids":["a",null,"b"]})", {"", "", {"a", "", "b"}, {}}},
      {R"({"op":"a","op":"b","message_ids":["x"],"message_ids":["y"]})", {"b", "", {"y"}, {}}},
      // Keys that differ only in case set the same field: the last one wins.
      {R"({"op":"first","Op":"last"})", {"last", "", {}, {}}},
      {"null", {}},
      {" {\"op\" : \"store\" } \n", {"store", "", {}, {}}},
      {R"({"op":"\u0073tore"})", {"store", "", {}, {}}},
  };
  for (const auto& c : cases) {
    // A new record for each case, because a field the JSON does not mention has to compare equal
    // to its default, and a reused record could carry values over.
    MailboxRequest got;
    auto r = DecodeJSON(AsBytes(c.json), &got);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(got, c.want) << c.json;
  }

  MailboxResponse resp;
  ASSERT_TRUE(DecodeJSON(
      AsBytes(R"({"Status":"ok","messages":["YWI=",null],"COUNT":2,"error":"e"})"), &resp));
  // The null entry keeps its place as an empty message, so the list still has two entries and
  // matches the count of 2.
  EXPECT_EQ(resp, (MailboxResponse{"ok", {B("ab"), {}}, "e", 2}));
}

// n empty strings, comma-separated.
std::string list(size_t n) {
  std::string out;
  // The comma goes before every entry but the first: n = 3 gives "","","" and n = 0 gives no text,
  // which still makes a valid array between brackets.
  for (size_t i = 0; i < n; i++) out += i ? ",\"\"" : "\"\"";
  return out;
}

// Bad syntax, a wrong type, bad base64 and an overlong list each have their own message, and a
// type error names the field. Base64 must be padded: CgF has three characters and is refused. For
// requests the error kind must be kProtocol in every case.
TEST(MailboxRecords, RefusesMalformedOrMistypedRecords) {
  struct Case {
    std::string json, error_has;
  } cases[] = {
      {"", "invalid json"},
      {"{", "invalid json"},
      {"{\"op\":\"store\"} x", "invalid json"},
      {"not json", "invalid json"},
      {"{\"op\":\"\xff\"}", "invalid json"},
      {"[]", "cannot decode array"},
      {"\"store\"", "cannot decode string"},
      {R"({"op":5})", "\"op\" must be a string, not number"},
      {R"({"op":["store"]})", "\"op\" must be a scalar, not array"},
      {R"({"receiver_did":{}})", "\"receiver_did\" must be a scalar, not object"},
      {R"({"message_ids":"a"})", "\"message_ids\" must be an array of strings, not string"},
      {R"({"message_ids":[1]})", "\"message_ids\" must be an array of strings, not number"},
      {R"({"message_ids":[["a"]]})", "\"message_ids\" must be an array of strings, not array"},
      {R"({"envelope":"not base64!"})", "illegal base64 data in \"envelope\""},
      {R"({"envelope":"CgF"})", "illegal base64 data in \"envelope\""},
      {R"({"envelope":true})", "\"envelope\" must be a base64 string, not bool"},
      {"{\"message_ids\":[" + list(kMaxListEntries + 1) + "]}",
       "\"message_ids\" has more than 4096 entries"},
  };
  for (const auto& c : cases) {
    MailboxRequest got;
    auto r = DecodeJSON(AsBytes(c.json), &got);
    ASSERT_FALSE(r) << c.json;
    // Only a part of the message is matched, so the wording around it may change without breaking
    // these cases.
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos)
        << c.json << " -> " << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
  }
  // The count must be written as an integer: 1.0 is refused although its value is whole, and
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit count.
  struct RCase {
    std::string json, error_has;
  } rcases[] = {
      {R"({"count":1.0})", "\"count\" must be an integer, not number"},
      {R"({"count":18446744073709551615})", "\"count\" must be an integer"},
      {R"({"messages":["%%%%"]})", "illegal base64 data in \"messages\""},
      {"{\"messages\":[" + list(kMaxListEntries + 1) + "]}",
       "\"messages\" has more than 4096 entries"},
  };
  for (const auto& c : rcases) {
    MailboxResponse got;
    auto r = DecodeJSON(AsBytes(c.json), &got);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << r.error().message();
  }
}

TEST(MailboxRecords, NestingIsBoundedWithoutRecursion) {
  // Deep nesting inside an ignored key is fine up to the bound and refused past it.
  auto nested = [](int depth) {
    // The object itself is one level, so depth - 1 arrays go inside it: depth 3 gives {"x":[[]]}.
    // The depth must be at least 2, since 1 would leave the key without a value.
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  MailboxRequest got;
  EXPECT_TRUE(DecodeJSON(AsBytes(nested(kMaxJSONDepth)), &got));
  auto r = DecodeJSON(AsBytes(nested(kMaxJSONDepth + 1)), &got);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeded max depth"), std::string::npos);
  // Far deeper than any stack could recurse.
  std::string deep(3 * 1024 * 1024, '[');
  // These brackets are never closed, so the text is invalid in any case. What matters is that the
  // call returns an error instead of exhausting the stack.
  EXPECT_FALSE(DecodeJSON(AsBytes(deep), &got));
}

TEST(MailboxRecords, RoundTripAndFetchAnswerSize) {
  MailboxRequest req{"ack", "did:key:z6Mk<&>", {"a\"b", "\n", ""}, B(std::string(1000, '\xff'))};
  MailboxRequest back;
  // The request holds characters that need escaping, an empty ID and bytes that are not UTF-8, and
  // all must come back unchanged. The encoded string is a temporary, which lives until this full
  // expression ends, long enough for the decoder to read it.
  ASSERT_TRUE(DecodeJSON(AsBytes(EncodeJSON(req)), &back));
  EXPECT_EQ(back, req);
  // The longest lists that are read.
  MailboxRequest ids;
  // Exactly kMaxListEntries is accepted, the other side of the limit that the refusal cases pass
  // by one.
  ASSERT_TRUE(DecodeJSON(AsBytes("{\"message_ids\":[" + list(kMaxListEntries) + "]}"), &ids));
  EXPECT_EQ(ids.MessageIDs.size(), kMaxListEntries);

  // FetchAnswerSize is the exact length of the answer, for any count and sizes.
  for (size_t n : {1, 2, 9, 10, 11, 99, 100, 1000}) {
    MailboxResponse resp{"ok", {}, "", static_cast<int64_t>(n)};
    size_t b64 = 0;
    for (size_t i = 0; i < n; i++) {
      // Sizes cycle through 0 to 6, so message lengths leave every remainder modulo 3 and both
      // padded and unpadded base64 is covered.
      resp.Messages.push_back(Bytes(i % 7, 'x'));
      b64 += Base64Size(i % 7);
    }
    // The counts sit on both sides of a change in digits, as from 9 to 10 or 99 to 100, where the
    // "count" value grows by one character. A single message is included because it needs no
    // comma.
    EXPECT_EQ(FetchAnswerSize(n, b64), EncodeJSON(resp).size()) << n;
  }
}

}  // namespace
}  // namespace qov::mailbox
