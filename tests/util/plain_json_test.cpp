/*
 * Pins the JSON text that ToPlainJSON gives for protobuf messages, and what the reading side
 * accepts back. Writing tests go through Plain and compare whole strings, so key order counts as
 * well as content. Reading tests either round-trip a message and compare its serialized bytes, or
 * feed hand-written text to FromPlainJSONText.
 */
#include "pkg/util/plain_json.h"

#include <gtest/gtest.h>

#include "pkg/proto/qov/v1/qov.pb.h"

namespace qov {
namespace {

std::string Plain(const google::protobuf::Message& m) { return DumpJSON(ToPlainJSON(m)); }

TEST(PlainJSON, LeavesOutEmptyFields) {
  v1::AgentIdentity id;
  id.set_did("did:key:zQeb");
  id.set_updated_at(1714567890123);
  EXPECT_EQ(Plain(id), R"({"did":"did:key:zQeb","updated_at":1714567890123})");
  EXPECT_EQ(Plain(v1::AgentIdentity()), "{}");
}

TEST(PlainJSON, OneofGroupsAlwaysPresent) {
  // The oneof's own name becomes a key holding an object with the chosen member, or null when none
  // is set. Ordinary empty fields are left out instead.
  v1::A2APart empty;
  EXPECT_EQ(Plain(empty), R"({"Content":null})");

  v1::A2APart text;
  text.mutable_text_part()->set_text("hello");
  EXPECT_EQ(Plain(text), R"({"Content":{"TextPart":{"text":"hello"}}})");

  // A member is written even when its own value is empty.
  v1::AgentMessage msg;
  // Assigning even an empty string selects this oneof member, so the result differs from the null
  // of an unset group.
  msg.set_text("");
  EXPECT_EQ(Plain(msg), R"({"Content":{"Text":""}})");

  v1::AgentMessage task;
  task.set_conversation_id("c1");
  task.mutable_a2a_task()->set_task_id("task-1");
  task.mutable_a2a_task()->set_state(v1::A2A_TASK_STATE_COMPLETED);
  EXPECT_EQ(Plain(task),
            R"({"conversation_id":"c1","Content":{"A2ATask":{"task_id":"task-1","state":4}}})");

  v1::QOVEnvelope env;
  env.set_message_id("m");
  // Calling the mutable accessor is enough to select the member; its message stays empty and is
  // written as {}.
  env.mutable_webrtc_sig();
  EXPECT_EQ(Plain(env), R"({"message_id":"m","Payload":{"WebrtcSig":{}}})");

  v1::FilePart file;
  file.set_url("https://x");
  EXPECT_EQ(Plain(file), R"({"Source":{"Url":"https://x"}})");
}

TEST(PlainJSON, BytesEnumsMapsAndLists) {
  v1::AgentCard card;
  card.set_did("d");
  // The length is given because the first byte is NUL. Bytes 00 ff 10 form one full base64 group,
  // AP8Q, with no padding. The header keys below go in as z, then a, but are expected sorted.
  card.set_signature(std::string("\x00\xff\x10", 3));
  card.add_capabilities("chat");
  card.add_capabilities("code");
  (*card.mutable_endpoint()->mutable_headers())["z"] = "1";
  (*card.mutable_endpoint()->mutable_headers())["a"] = "2";
  card.mutable_metadata();  // present but empty: written as {}
  EXPECT_EQ(Plain(card),
            R"({"did":"d","capabilities":["chat","code"],"endpoint":{"headers":{"a":"2","z":"1"}},)"
            R"("metadata":{},"signature":"AP8Q"})");
}

TEST(PlainJSON, EscapesMarkupCharacters) {
  v1::AgentIdentity id;
  id.set_name("<b>&");
  EXPECT_EQ(Plain(id), R"({"name":"\u003cb\u003e\u0026"})");
}

TEST(PlainJSON, ReadsBackRecordsWithoutOneofs) {
  v1::AgentCard card;
  card.set_did("did:key:z1");
  card.set_name("Quillo");
  card.set_created_at(42);
  // A bytes field travels as base64: "sig" is written as c2ln and must decode to the same three
  // bytes.
  card.set_signature("sig");
  auto* skill = card.add_skills();
  skill->set_id("s1");
  skill->add_tags("t");
  skill->mutable_input()->set_required(true);
  (*card.mutable_metadata()->mutable_extra())["k"] = "v";

  v1::AgentCard back;
  ASSERT_TRUE(FromPlainJSON(ToPlainJSON(card), &back));
  // Protobuf does not fix the order of map entries when serializing, so comparing bytes is
  // dependable here because the map holds a single entry.
  EXPECT_EQ(back.SerializeAsString(), card.SerializeAsString());

  v1::GroupInfo group;
  group.set_group_id("grp-1");
  group.add_member_dids("a");
  group.mutable_settings()->set_max_members(10);
  v1::GroupInfo gback;
  ASSERT_TRUE(FromPlainJSON(ToPlainJSON(group), &gback));
  EXPECT_EQ(gback.SerializeAsString(), group.SerializeAsString());
}

TEST(PlainJSON, ReadingIsLenientOnKeysStrictOnTypes) {
  v1::AgentIdentity id;
  // Keys match without regard to case, unknown keys are skipped, and null leaves the field at its
  // default.
  ASSERT_TRUE(FromPlainJSONText(R"({"DID":"x","Peer_ID":"p","extra":1,"name":null})", &id));
  EXPECT_EQ(id.did(), "x");
  EXPECT_EQ(id.peer_id(), "p");
  EXPECT_EQ(id.name(), "");

  // Each entry breaks one rule: a wrong JSON type, a fraction for an integer, a bare string for a
  // list, invalid base64, a top level that is not an object, or truncated text.
  struct Case {
    const char* json;
  } bad[] = {
      {R"({"did":5})"},
      {R"({"updated_at":"soon"})"},
      {R"({"updated_at":1.5})"},
      {R"({"capabilities":"chat"})"},
      {R"({"ca_signature":"not base64!"})"},
      {R"([1,2])"},
      {R"({"did":)"},
  };
  for (const auto& c : bad) EXPECT_FALSE(FromPlainJSONText(c.json, &id)) << c.json;
}

TEST(OneofMemberName, CapitalisesWords) {
  EXPECT_EQ(OneofMemberName("agent_msg"), "AgentMsg");
  // A letter after a digit is capitalised as well as the first of each word, so a2a becomes A2A.
  EXPECT_EQ(OneofMemberName("a2a_task"), "A2ATask");
  EXPECT_EQ(OneofMemberName("webrtc_sig"), "WebrtcSig");
  EXPECT_EQ(OneofMemberName("content_ref"), "ContentRef");
  EXPECT_EQ(OneofMemberName("url"), "Url");
}

}  // namespace
}  // namespace qov
