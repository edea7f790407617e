/*
 * Reads and replaces whole files, creates directories and manages the open-file limit, with failed
 * system calls reported as Error values that name the operation and the path. WriteFileAtomic
 * depends on its order: write, set the mode, sync and close a temporary file, rename it, then sync
 * the directory.
 */
#include "pkg/util/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qov {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  // Only a regular file's size is checked up front; pipes and the like are bounded by the check in
  // the read loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error(fmt::format("{} is {} bytes, over {}", path, st.st_size, max_bytes),
                 ErrorKind::kLimit);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {  // a file that grew, or one that is not regular
      ::close(fd);
      return Error(fmt::format("{} is over {} bytes", path, max_bytes), ErrorKind::kLimit);
    }
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  // The temporary file shares the target's directory because rename cannot cross file systems.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return PathError("open", path, errno);
  // Only for use while fd is open. Errors name the target path, not the temporary one.
  auto fail = [&](std::string_view op) -> Result<void> {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return PathError(op, path, err);
  };
  // mkstemp creates the file for its owner only; fchmod then sets the exact mode, which the umask
  // does not narrow.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on from done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Without this sync, a crash after the rename could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return fail("sync");
  // The descriptor is given up even if close fails, so fail(), which closes it again, is not used
  // from here on.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return PathError("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return PathError("rename", path, err);
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // "/etc/x" gives "/etc", "/x" gives "/" and a bare "x" gives ".".
  if (dir.empty()) dir = path.find('/') == 0 ? "/" : ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Parents come first. For "a/b/" the recursion creates "a/b", and the outer mkdir then meets
  // EEXIST, which counts as success.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    QOV_TRY(MakeDirs(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Something else may have created the path since the stat above; its mode is left alone.
    if (errno == EEXIST) return Ok();
    return PathError("mkdir", path, errno);
  }
  // mkdir applies the umask, so 0777 under umask 022 would end up as 0755 without this.
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return Ok();
}

uint64_t OpenFileLimit() {
  struct rlimit rl {};
  // A fallback for when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // An unprivileged process may raise its soft limit as far as the hard one.
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);  // refused: the old limit stays, and so do its limits
  }
  return OpenFileLimit();
}

}  // namespace qov
