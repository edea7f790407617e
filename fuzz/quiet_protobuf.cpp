// Linked into every fuzz target: almost every input is malformed, and protobuf would write a
// line to standard error for each message it cannot parse (missing required fields, text that
// is not UTF-8), which costs more than the parse and buries a crash report in noise.
#include <google/protobuf/stubs/logging.h>

namespace {

const bool kQuiet = [] {
  google::protobuf::SetLogHandler(nullptr);  // nullptr: drop every message
  return true;
}();

}  // namespace
