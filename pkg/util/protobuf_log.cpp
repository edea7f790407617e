/*
 * Installs a libprotobuf log handler that passes messages through LogSafe to the rate-limited log.
 */
#include "pkg/util/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov {

namespace {

void Handle(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
            const std::string& message) {
  const char* name = level >= google::protobuf::LOGLEVEL_ERROR     ? "error"
                     : level == google::protobuf::LOGLEVEL_WARNING ? "warning"
                                                                   : "info";
  // The limiter tells kinds apart by format text, so every level and message here shares one
  // allowance per second.
  LogLimited("libprotobuf {}: {}", name, LogSafe(message));
}

}  // namespace

void RouteProtobufLogs() { google::protobuf::SetLogHandler(&Handle); }

}  // namespace qov
