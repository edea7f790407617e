// qov-mailbox-bench: figures of the persistent mail server on this machine's disk, printed as
// markdown table rows.
//   durable stores per second   256 stores in flight at a time (they share commits), each
//                               answered only once its entry is synced to disk
//   full fetch                  the answer to "fetch" for a mailbox of 1000 envelopes of 1 KiB:
//                               the server's read plus the JSON answer, median of 21 runs
//   index rebuild               opening a store that holds 100,000 messages
// Usage: qov-mailbox-bench <scratch dir> (emptied first, removed at the end)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/identity/did.h"
#include "pkg/mailbox/persistent.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qov;
using namespace qov::mailbox;
using Clock = std::chrono::steady_clock;

namespace {

Envelope envelope(std::string id, size_t pad) {
  Envelope e;
  e.set_message_id(std::move(id));
  e.set_sender_did("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
  e.set_timestamp(1700000000000);
  e.mutable_agent_msg()->set_text(std::string(pad, 'x'));
  return e;
}

// A did:key DID per i: the mail server takes mail only for DIDs that name an ed25519 key.
std::string did(int i) {
  // The low 16 bits of i go into the first two bytes, so values up to 65535 give distinct keys:
  // 300 (0x012C) sets key[0] to 0x2C and key[1] to 0x01.
  Bytes key(32, 0x42);
  key[0] = static_cast<uint8_t>(i);
  key[1] = static_cast<uint8_t>(i >> 8);
  return identity::DIDFromPublicKey(key).value();
}

// Runs aw on io and hands its result to done.
template <class T, class F>
void spawn(asio::io_context& io, asio::awaitable<T> aw, F done) {
  // Both arguments are coroutine parameters, so they live in the frame until the work ends. If aw
  // throws, asio::detached drops the exception and `done` is not called; a caller waiting on it
  // then runs into the limit of runUntil.
  auto run = [](asio::awaitable<T> aw, F done) -> asio::awaitable<void> {
    done(co_await std::move(aw));
  };
  asio::co_spawn(io, run(std::move(aw), std::move(done)), asio::detached);
}

std::shared_ptr<PersistentMailServer> open(asio::io_context& io, const std::string& dir,
                                           MailServerOptions o = {}) {
  auto s = NewPersistentMailServer(io.get_executor(), dir, std::chrono::seconds(0), o);
  if (!s) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), s.error().message().c_str());
    std::exit(1);
  }
  return s.value();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs io until *done or the limit.
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  // Reaching the limit is not reported, so the condition may still be false on return. The 50 ms
  // slices make the condition and the clock be checked again even when no handler is ready.
  auto until = Clock::now() + std::chrono::minutes(5);
  while (!done() && Clock::now() < until) {
    // A context that runs out of work is marked stopped, and run_one_for would then return at once
    // without running later handlers.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

double storesPerSecond(const std::string& dir, asio::thread_pool& disk) {
  asio::io_context io;
  MailServerOptions o;
  o.disk = disk.get_executor();
  auto server = open(io, dir, o);
  constexpr int kStores = 20000, kInFlight = 256;
  int started = 0, done = 0, failed = 0;
  // Declared before it is assigned because the lambda calls itself through this variable. The
  // counters need no lock: the completions run on this thread, inside runUntil.
  std::function<void()> next;
  next = [&] {
    if (started >= kStores) return;
    int i = started++;
    // i % 100 spreads the 20000 stores over 100 mailboxes, 200 messages in each, with a distinct
    // ID for every message.
    spawn(io,
          server->Store(Context::Background(), did(i % 100), envelope(fmt::format("s{}", i), 200)),
          [&](Result<void> r) {
            // A failed store counts as done too, so the wait can end. Each completion starts one
            // more store, which holds 256 in flight until all 20000 have been started.
            done++;
            if (!r) failed++;
            next();
          });
  };
  auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; i++) next();
  runUntil(io, [&] { return done == kStores; });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)server->Close();
  if (failed > 0) std::fprintf(stderr, "%d stores failed\n", failed);
  return kStores / secs;
}

double fullFetchMs(const std::string& dir, asio::thread_pool& disk) {
  asio::io_context io;
  MailServerOptions o;
  o.disk = disk.get_executor();
  auto server = open(io, dir, o);
  auto made = identity::NewIdentity();
  if (!made) {
    std::fprintf(stderr, "new identity: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  auto id = made.value();
  const std::string owner = id.DID;
  // Filling the mailbox is not timed, so all the stores are started at once, without the window
  // used in storesPerSecond.
  int done = 0;
  for (int i = 0; i < kMailboxLimit; i++) {
    spawn(io,
          server->Store(Context::Background(), owner, envelope(fmt::format("f{:04d}", i), 1024)),
          [&](Result<void>) { done++; });
  }
  runUntil(io, [&] { return done == kMailboxLimit; });
  auto peer = libp2p::PeerId::Decode(id.PeerID).value();
  std::vector<double> runs;
  // The fetches run one after another; each has its own start time and is waited for before the
  // next begins.
  for (int r = 0; r < 21; r++) {
    bool finished = false;
    size_t bytes = 0;
    auto t0 = Clock::now();
    spawn(io, AnswerMailboxRequest(MailboxRequest{kOpFetch, owner, {}, {}}, peer, server),
          [&](MailboxResponse resp) {
            // Encoding happens before `finished` is set, so its cost is inside the measured time.
            // An answer with fewer messages leaves `finished` false, and the wait then lasts until
            // the limit.
            bytes = EncodeJSON(resp).size();
            finished = resp.Count == kMailboxLimit;
          });
    runUntil(io, [&] { return finished; });
    runs.push_back(ms(Clock::now() - t0));
    if (!finished || bytes == 0) std::fprintf(stderr, "fetch answer incomplete\n");
  }
  (void)server->Close();
  std::sort(runs.begin(), runs.end());
  // 21 sorted runs give index 10, with ten runs on either side.
  return runs[runs.size() / 2];
}

// The messages are written straight to the store under MailKey keys, with no server involved. The
// inner block releases `db` before the server opens the same directory.
double rebuildMs(const std::string& dir) {
  {
    fs::create_directories(dir);
    auto opened = ExpiringStore::Open(dir);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      std::exit(1);
    }
    auto db = std::move(opened).value();
    std::string value = envelope("x", 200).SerializeAsString();
    // The expiry is in milliseconds since the epoch, one hour (3,600,000 ms) from now, so the
    // messages are still live when the server reads them back.
    int64_t expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600'000;
    std::vector<ExpiringStore::Put> batch;
    for (int i = 0; i < 100000; i++) {
      batch.push_back({MailKey(did(i % 1000), fmt::format("r{:06d}", i)), value, expiry});
      // 100,000 messages make exactly ten batches of 10,000, so nothing is left over after the
      // loop. Keep the total a multiple of the batch size if either number changes.
      if (batch.size() == 10000) {
        (void)db->PutBatch(batch);
        batch.clear();
      }
    }
  }
  asio::io_context io;
  // Only the opening is timed; the count checked afterwards shows whether all the messages were
  // found.
  auto t0 = Clock::now();
  auto server = open(io, dir);
  double took = ms(Clock::now() - t0);
  if (server->GetStats().TotalMessages != 100000)
    std::fprintf(stderr, "rebuild found %lld\n", (long long)server->GetStats().TotalMessages);
  (void)server->Close();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qov-mailbox-bench <scratch dir>\n");
    return 2;
  }
  fs::path root = argv[1];
  // This deletes the directory with everything in it, so the argument must name a place that holds
  // nothing of value.
  fs::remove_all(root);
  // These two threads serve the first two measurements; rebuildMs opens its server with default
  // options and does not use them.
  asio::thread_pool disk(2);
  double rate = storesPerSecond((root / "stores").string(), disk);
  double fetch = fullFetchMs((root / "fetch").string(), disk);
  double rebuild = rebuildMs((root / "rebuild").string());
  // Waits for the pool's remaining work before the directory is removed.
  disk.join();
  // The sizes and counts in these rows are plain text, so change them together with the constants
  // in the functions above.
  std::printf("| durable stores per second (256 in flight, 200-byte envelopes) | %.0f |\n", rate);
  std::printf("| fetch answer for a full mailbox (1000 x 1 KiB), median | %.2f ms |\n", fetch);
  std::printf("| index rebuild, 100,000 stored messages | %.0f ms |\n", rebuild);
  fs::remove_all(root);
  return 0;
}
