// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/util/error.h"

namespace qov {

// Errors read like "open /x/identity.json: no such file or directory" (kNotFound when missing).
// A file over max_bytes is refused (kLimit) before it is read, or as soon as reading passes the
// bound: "<path> is <n> bytes, over <max>" / "<path> is over <max> bytes".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = SIZE_MAX);

// Writes data to a temporary file in the same directory (created with `mode`), flushes it to
// disk and renames it over path, so readers see the old file or the new one, never a mix.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates path and every missing parent with exactly `mode` (the process umask does not narrow
// it); directories that already exist are left as they are. "mkdir <path>: <reason>".
Result<void> MakeDirs(const std::string& path, mode_t mode);

// The process's soft limit on open descriptors (RLIMIT_NOFILE).
uint64_t OpenFileLimit();
// Raises the soft limit to the hard one, as servers do (the usual soft default of 1,024 is
// far below what a node on the public network holds); returns the soft limit in force after.
uint64_t RaiseOpenFileLimit();

// strerror text in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace qov
