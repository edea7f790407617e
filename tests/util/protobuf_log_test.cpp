#include "pkg/util/protobuf_log.h"

#include <gtest/gtest.h>

#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/log.h"

namespace qov {
namespace {

// A peer's message whose string field is not UTF-8 makes the protobuf library complain on every
// parse; a flood of them must not become a flood of log lines.
TEST(ProtobufLogs, GoToTheLogLimitedPerSecond) {
  RouteProtobufLogs();
  SetLimitedPerSecond(kLimitedPerSecond);
  std::string wire;
  wire.push_back(0x0a);  // field 1 (message_id), length-delimited
  wire.push_back(2);
  wire.append("\xff\xfe");

  LogCapture log;
  for (int i = 0; i < 200; ++i) {
    v1::QOVEnvelope env;
    (void)env.ParseFromString(wire);
  }
  SetLimitedPerSecond(1 << 30);
  size_t lines = log.Count("libprotobuf error: ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(2 * kLimitedPerSecond));
}

}  // namespace
}  // namespace qov
