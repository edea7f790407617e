// main() for a fuzz target built without libFuzzer: runs LLVMFuzzerTestOneInput once per file
// named on the command line, and once per regular file under each directory named (recursively,
// in name order). Options of libFuzzer (arguments starting with '-') are ignored, so the same
// command line replays a crash with either build. Each input sits in a heap buffer of exactly
// its size, so that a read past its end is caught by the sanitizers or valgrind.
//
// Exit status: 0 when every input ran, 1 when an argument cannot be read or no input was found
// (a seed corpus that went missing must not pass as an empty success); a target that finds a
// fault aborts by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool RunFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "standalone: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) {
    std::fprintf(stderr, "standalone: cannot read %s\n", path.c_str());
    return false;
  }
  std::fprintf(stderr, "Running: %s (%zu bytes)\n", path.c_str(), bytes.size());
  // Exactly the input's size; a zero-length input still gets its own allocation.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  return true;
}

// Appends the regular files under dir, sorted, to out.
bool ListDir(const fs::path& dir, std::vector<fs::path>* out) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "standalone: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-') continue;
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      ok = ListDir(p, &inputs) && ok;
    } else if (fs::exists(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "standalone: no such file or directory: %s\n", argv[i]);
      ok = false;
    }
  }
  size_t ran = 0;
  for (const auto& p : inputs) {
    if (!RunFile(p)) {
      ok = false;
      continue;
    }
    ran++;
  }
  std::fprintf(stderr, "standalone: ran %zu inputs\n", ran);
  if (ran == 0) {
    std::fprintf(stderr, "standalone: no inputs given\n");
    return 1;
  }
  return ok ? 0 : 1;
}
