// The binary form of the shared records: the bytes other nodes read.
#include <gtest/gtest.h>

#include "pkg/proto/qov/v1/qov.pb.h"

namespace qov {
namespace {

TEST(EnvelopeWire, OnlyMessageIDSet) {
  v1::QOVEnvelope env;
  env.set_message_id("abc");
  EXPECT_EQ(env.SerializeAsString(), std::string("\x0a\x03" "abc"));
  env.set_timestamp(0);
  EXPECT_EQ(env.SerializeAsString(), std::string("\x0a\x03" "abc"));
  env.set_timestamp(1);
  EXPECT_EQ(env.SerializeAsString(), std::string("\x0a\x03" "abc\x20\x01"));
}

TEST(EnvelopeWire, PayloadFieldNumbers) {
  v1::QOVEnvelope env;
  env.mutable_sys_msg()->set_event(v1::EVENT_TYPE_PEER_ONLINE);
  // Field 14, length-delimited: (14 << 3) | 2 = 0x72.
  EXPECT_EQ(env.SerializeAsString(), std::string("\x72\x02\x08\x01", 4));
  v1::ConversationNode node;
  (*node.mutable_metadata())["k"] = "v";
  // Field 20 needs a two-byte tag: 0xa2 0x01.
  EXPECT_EQ(node.SerializeAsString(), std::string("\xa2\x01\x06\x0a\x01k\x12\x01v", 9));
}

TEST(EnvelopeWire, MapEntriesAreKeyValueRecords) {
  v1::SystemMessage sys;
  (*sys.mutable_data())["ack"] = "m1";
  (*sys.mutable_data())["b"] = "2";
  v1::SystemMessage back;
  ASSERT_TRUE(back.ParseFromString(sys.SerializeAsString()));
  EXPECT_EQ(back.data().at("ack"), "m1");
  EXPECT_EQ(back.data().at("b"), "2");
  // Each entry: tag 0x12, then key (field 1) and value (field 2).
  std::string wire = sys.SerializeAsString();
  EXPECT_NE(wire.find(std::string("\x12\x09\x0a\x03" "ack\x12\x02m1")), std::string::npos);
  EXPECT_NE(wire.find(std::string("\x12\x06\x0a\x01" "b\x12\x01" "2")), std::string::npos);
}

TEST(EnvelopeWire, UnknownEnumAndFieldsSurviveARoundTrip) {
  // A2ATask{state: 9} plus an unknown field 99 (varint 5).
  std::string wire("\x10\x09\x98\x06\x05", 5);
  v1::A2ATask task;
  ASSERT_TRUE(task.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(task.state()), 9);
  EXPECT_EQ(task.SerializeAsString(), wire);
  EXPECT_EQ(v1::A2ATaskState_Name(v1::A2A_TASK_STATE_PENDING), "A2A_TASK_STATE_PENDING");
}

}  // namespace
}  // namespace qov
