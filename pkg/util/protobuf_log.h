// The protobuf library's own warnings (for example a string field of a peer's message that is
// not UTF-8) go to the standard log as lines limited per second, since any peer can trigger
// them at will.
#pragma once

namespace qov {

void RouteProtobufLogs();

}  // namespace qov
