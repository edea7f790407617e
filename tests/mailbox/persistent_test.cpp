// The persistent mail server on a real store in a temporary directory, with a clock the test
// moves: the limit, the index after a restart, expiry and prune, acknowledgement counting,
// replaced IDs, refused stores, quotas, fetches bounded by one answer and the closed store.
#include "pkg/mailbox/persistent.h"

#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/util/log.h"
#include "tests/mailbox/support.h"
#include "tests/support/async.h"

namespace qov::mailbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MakeEnvelope;

// Store takes only well-formed did:key receivers, and fixed ones keep the raw keys and log lines
// in these tests predictable.
const std::string kA = test::FixedDID(0xAA);
const std::string kB = test::FixedDID(0xBB);

// Runs the server directly, without a network. Expiry follows fx_.now_ms, in milliseconds, which
// moves only when a test adds to it. Calling fx_.Open again is a restart on the same directory:
// what lives only in memory is lost and the index is built again from the disk.
class MailServer : public ::testing::Test {
 protected:
  asio::io_context io_;
  test::ServerFixture fx_{io_};

  Result<void> Store(const std::string& did, Envelope env) {
    return qov::test::Run(io_, fx_.server->Store(Context::Background(), did, std::move(env)));
  }
  // Keeps the order of the server's answer, which several tests compare. A failed fetch is
  // reported as a test failure and gives an empty list.
  std::vector<std::string> FetchIDs(const std::string& did) {
    auto got = qov::test::Run(io_, fx_.server->Fetch(Context::Background(), did));
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& e : got.value()) ids.push_back(e.message_id());
    }
    return ids;
  }
  void Ack(const std::string& did, std::vector<std::string> ids) {
    auto r = qov::test::Run(io_, fx_.server->Ack(Context::Background(), did, std::move(ids)));
    EXPECT_TRUE(r);
  }
  int64_t Prune() { return qov::test::Run(io_, fx_.server->Prune(Context::Background())); }

  // Raw entries written before the server opens the directory.
  void WriteRaw(std::vector<ExpiringStore::Put> puts) {
    std::filesystem::create_directories(fx_.Dir());
    // The store handle is local, so the directory is free again when the server opens it
    // afterwards.
    auto db = ExpiringStore::Open(fx_.Dir());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db.value()->PutBatch(puts));
  }
  // Every key on disk, expired or not (only once the server is closed).
  std::vector<std::string> KeysOnDisk() {
    auto db = ExpiringStore::Open(fx_.Dir());
    EXPECT_TRUE(db);
    std::vector<std::string> keys;
    (void)db.value()->View([&](ExpiringStore::Reader& r) {
      // The second argument is the time that expiry is judged by. With the smallest possible value
      // no entry counts as expired, so the scan also shows what a prune has left behind.
      return r.Scan("", INT64_MIN, [&](std::string_view k, int64_t, std::string_view) {
        keys.emplace_back(k);
        return true;
      });
    });
    return keys;
  }
  int64_t Days(int n) { return int64_t(n) * 24 * 3600 * 1000; }
};

TEST_F(MailServer, DefaultTTLIsThirtyDays) {
  LogCapture logs;
  auto s = fx_.Open();
  EXPECT_EQ(s->TTL(), std::chrono::seconds(2592000));
  EXPECT_TRUE(logs.Contains("📬 PersistentMailServer started: " + fx_.Dir() + " (TTL: 720h0m0s)"));
  ASSERT_TRUE(Store(kA, MakeEnvelope("0123456789abcdefXYZ")));
  // The expected date is worked out from the test clock plus 30 days, in whole seconds and in
  // local time, because the log line gives a local date.
  std::time_t t = (fx_.now_ms + Days(30)) / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string date =
      fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  EXPECT_TRUE(logs.Contains("📬 Stored mail for " + kA.substr(0, 20) +
                            ": 0123456789abcdef (expires: " + date + ")"));
  // The second figure is the size of the envelope alone, without the key that the quotas add to
  // it.
  EXPECT_EQ(s->GetStats(),
            (Stats{1, int64_t(MakeEnvelope("0123456789abcdefXYZ").ByteSizeLong()), 1, 0, 0}));
}

TEST_F(MailServer, TheThousandthStoreFitsTheNextIsRefused) {
  fx_.Open();
  std::vector<Envelope> envs;
  // Fills the mailbox with 999 messages, m0 to m998, so the next store is the last that fits.
  for (int i = 0; i < kMailboxLimit - 1; i++) envs.push_back(MakeEnvelope(fmt::format("m{}", i)));
  for (const auto& r : test::StoreAll(io_, fx_.server, kA, envs)) ASSERT_TRUE(r);
  ASSERT_TRUE(Store(kA, MakeEnvelope("m999")));
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1000);
  auto full = Store(kA, MakeEnvelope("m1000"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "mailbox full (1000 messages)");
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1000);
  // A refused store raises neither the total nor the store counter, and the store for kB below
  // shows that the limit is kept for each mailbox separately.
  EXPECT_EQ(fx_.server->GetStats().StoreCount, 1000);
  EXPECT_TRUE(Store(kB, MakeEnvelope("m1000")));

  // Stores in flight count against the limit: 1010 at once leave exactly 1000.
  const std::string c = test::FixedDID(0xCC);
  envs.clear();
  for (int i = 0; i < kMailboxLimit + 10; i++) envs.push_back(MakeEnvelope(fmt::format("c{}", i)));
  int ok = 0, refused = 0;
  // The stores run together, so a limit that was checked only against finished writes would let
  // too many through. A failure for any other reason is counted in neither variable, and the two
  // sums would then miss 1010.
  for (const auto& r : test::StoreAll(io_, fx_.server, c, envs)) {
    if (r) {
      ok++;
    } else if (r.error().message() == "mailbox full (1000 messages)") {
      refused++;
    }
  }
  EXPECT_EQ(ok, 1000);
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(FetchIDs(c).size(), 1000u);
}

TEST_F(MailServer, AfterRestartMailboxesListKeysInOrder) {
  fx_.Open();
  ASSERT_TRUE(Store(kA, MakeEnvelope("m2")));
  ASSERT_TRUE(Store(kA, MakeEnvelope("m1")));
  ASSERT_TRUE(Store(kB, MakeEnvelope("b")));
  // Before the restart mail comes in the order it was stored, m2 before m1. The rebuilt index
  // follows the order of the keys on disk, so afterwards m1 comes first.
  EXPECT_EQ(FetchIDs(kA), (std::vector<std::string>{"m2", "m1"}));
  fx_.Open();
  EXPECT_EQ(FetchIDs(kA), (std::vector<std::string>{"m1", "m2"}));
  // The total of 3 is read back from the disk. The other counters start again at zero, and the
  // single 1 is the fetch just made, not one from before the restart.
  EXPECT_EQ(fx_.server->GetStats(), (Stats{3, 0, 0, 1, 0}));
  EXPECT_EQ(fx_.server->GetMailboxCount(), 2);
}

TEST_F(MailServer, RebuildSkipsKeysWithoutADIDPartAndExpiredEntries) {
  int64_t later = fx_.now_ms + Days(1);
  std::string env = MakeEnvelope("m1").SerializeAsString();
  // Only the fourth entry is valid mail. The others have an empty DID, no line feed, nothing after
  // the prefix, an expiry 1 ms in the past, or a key that does not start with the prefix.
  WriteRaw({{"mail:\nm1", env, later},
            {"mail:no line feed", env, later},
            {"mail:", env, later},
            {"mail:" + kA + "\nm1", env, later},
            {"mail:" + kA + "\nold", env, fx_.now_ms - 1},
            {"mailx" + kA + "\nm1", env, later},
            {"other", env, later}});
  fx_.Open();
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1);
  EXPECT_EQ(fx_.server->GetMailboxCount(), 1);
  EXPECT_EQ(FetchIDs(kA), std::vector<std::string>{"m1"});
}

TEST_F(MailServer, ExpiredMailIsNotFetchedAndPruneDeletesIt) {
  fx_.Open(60s);
  ASSERT_TRUE(Store(kA, MakeEnvelope("m1")));
  ASSERT_TRUE(Store(kA, MakeEnvelope("m2")));
  // With a TTL of 60 s, m1 and m2 expire at 60000 ms after the start and m3, stored at 30000, at
  // 90000. The next step puts the clock at 61000, between the two.
  fx_.now_ms += 30'000;
  ASSERT_TRUE(Store(kA, MakeEnvelope("m3")));
  fx_.now_ms += 31'000;  // m1 and m2 are past their 60 s
  EXPECT_EQ(FetchIDs(kA), std::vector<std::string>{"m3"});
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 3);  // fetching changes no index
  LogCapture logs;
  EXPECT_EQ(Prune(), 2);
  EXPECT_TRUE(logs.Contains("🗑️ Pruned 2 expired mails"));
  auto st = fx_.server->GetStats();
  EXPECT_EQ(st.TotalMessages, 1);
  EXPECT_EQ(st.PruneCount, 2);
  // A prune that finds nothing writes no log line, which the count of one below confirms.
  EXPECT_EQ(Prune(), 0);
  EXPECT_EQ(logs.Count("🗑️ Pruned"), 1u);
  (void)fx_.server->Close();
  // Gone from the disk too, not only from the index.
  EXPECT_EQ(KeysOnDisk(), std::vector<std::string>{"mail:" + kA + "\nm3"});
}

TEST_F(MailServer, PruneDeletesExpiredEntriesThatNoIndexHolds) {
  std::string env = MakeEnvelope("x").SerializeAsString();
  int64_t now = fx_.now_ms;
  // Runs of expired entries between live ones, as a cursor walking the keys meets them.
  WriteRaw({{"mail:" + kA + "\na", env, now + 1000},
            {"mail:" + kA + "\nb", env, now + 100},
            {"mail:" + kA + "\nc", env, now + 100},
            {"mail:" + kA + "\nd", env, now + 100},
            {"mail:" + kA + "\ne", env, now + 1000},
            {"mail:" + kB + "\nf", env, now + 100},
            {"mail:\ng", env, now + 100},
            {"zzz", env, now + 100}});
  // Opened before the clock moves, so the entries due at +100 are still live and enter the index.
  // At +500 they have expired, while a and e last until +1000.
  fx_.Open();
  fx_.now_ms += 500;
  // The entry without a DID part is deleted from the disk too but was never indexed, so it is not
  // in the count. The key zzz has expired as well, yet it lies outside the mail prefix and is left
  // alone.
  EXPECT_EQ(Prune(), 4);  // b, c, d, f were indexed
  (void)fx_.server->Close();
  EXPECT_EQ(KeysOnDisk(),
            (std::vector<std::string>{"mail:" + kA + "\na", "mail:" + kA + "\ne", "zzz"}));
}

TEST_F(MailServer, PruneLoopRunsOnItsOwn) {
  // The 20 ms between prunes pass in real time, while the TTL of 1 s is measured on the test
  // clock. Moving that clock by 2000 ms expires m1 without waiting.
  fx_.Open(1s, 20ms);
  ASSERT_TRUE(Store(kA, MakeEnvelope("m1")));
  fx_.now_ms += 2000;
  qov::test::Run(io_, [](std::shared_ptr<PersistentMailServer> s) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls for at most 500 × 10 ms = 5 s, so a loop that never prunes fails the check below
    // instead of hanging.
    for (int i = 0; i < 500 && s->GetStats().PruneCount == 0; i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }(fx_.server));
  EXPECT_EQ(fx_.server->GetStats().PruneCount, 1);
}

TEST_F(MailServer, AckCountsEveryIDGiven) {
  fx_.Open();
  ASSERT_TRUE(Store(kA, MakeEnvelope("m1")));
  ASSERT_TRUE(Store(kA, MakeEnvelope("m2")));
  LogCapture logs;
  Ack(kA, {"m1", "never stored"});
  EXPECT_TRUE(logs.Contains("📬 Acked 2 mails for " + kA.substr(0, 20)));
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 0);  // 2 stored, 2 acknowledged
  EXPECT_EQ(FetchIDs(kA), std::vector<std::string>{"m2"});
  // An acknowledgement for a DID without mail leaves an empty mailbox behind.
  Ack(kB, {"x"});
  EXPECT_EQ(fx_.server->GetMailboxCount(), 2);
  EXPECT_TRUE(FetchIDs(kB).empty());
}

TEST_F(MailServer, OnlyTheSignedSenderReplacesItsWaitingMail) {
  fx_.Open();
  auto s = test::NewNode().id, t = test::NewNode().id;
  // The payload size tells the states of message m1 apart. Building the same state twice must give
  // the same bytes, since the comparisons below rebuild it instead of keeping a copy.
  auto fromS = [&](size_t payload) { return test::SignedBy(MakeEnvelope("m1", payload), s); };
  ASSERT_TRUE(Store(kA, fromS(1)));
  // Newer states of the same message: one entry, the newest value, counted once.
  ASSERT_TRUE(Store(kA, fromS(2)));
  ASSERT_TRUE(Store(kA, fromS(3)));
  auto held = qov::test::Run(io_, fx_.server->Fetch(Context::Background(), kA)).value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].SerializeAsString(), fromS(3).SerializeAsString());
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1);
  // Key and newest value, once: replacing an entry has to release the bytes of the old value, or
  // each new state would use up more of the sender's quota.
  int64_t one = int64_t(MailKey(kA, "m1").size() + fromS(3).ByteSizeLong());
  EXPECT_EQ(fx_.server->SenderBytes(s.DID), one);
  EXPECT_EQ(fx_.server->StoredBytes(), one);

  // These envelopes name s as their sender without a valid signature from s. They must not be able
  // to replace what s has stored.
  Envelope unsigned_s = MakeEnvelope("m1", 9, s.DID);
  Envelope impostor = test::SignedBy(MakeEnvelope("m1", 9), t);
  impostor.set_sender_did(s.DID);
  Envelope tampered = fromS(9);
  tampered.set_timestamp(tampered.timestamp() + 1);
  struct Case {
    const char* name;
    Envelope env;
  } refused[] = {
      {"another signed sender", test::SignedBy(MakeEnvelope("m1", 9), t)},
      {"the sender's name without a signature", unsigned_s},
      {"the sender's name over another key", impostor},
      {"a signature that no longer matches", tampered},
      {"no sender", MakeEnvelope("m1", 9, "")},
  };
  // Checks the refusals and also that the held value is still s's third state, so a refused store
  // has not overwritten anything.
  auto check = [&] {
    for (const auto& c : refused) {
      auto r = Store(kA, c.env);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "message id already stored") << c.name;
    }
    auto still = qov::test::Run(io_, fx_.server->Fetch(Context::Background(), kA)).value();
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].SerializeAsString(), fromS(3).SerializeAsString());
  };
  check();
  // The same rules after a restart, when the index is read back from the disk.
  fx_.Open();
  check();
  // The true sender can still replace its mail after the restart, which needs the owner of the
  // entry to be known again from the disk.
  ASSERT_TRUE(Store(kA, fromS(4)));
  EXPECT_EQ(FetchIDs(kA), std::vector<std::string>{"m1"});
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1);
  // The same ID in another mailbox is another message.
  EXPECT_TRUE(Store(kB, test::SignedBy(MakeEnvelope("m1"), t)));
  Ack(kA, {"m1"});
  EXPECT_TRUE(FetchIDs(kA).empty());
  EXPECT_TRUE(Store(kA, test::SignedBy(MakeEnvelope("m1"), t)));  // free again once acknowledged
}

TEST_F(MailServer, RefusedStoresLeaveNoTrace) {
  fx_.Open();
  // The payload alone already has the maximum size, so the other fields push the envelope over it.
  Envelope huge = MakeEnvelope("big", MaxFetchableEnvelopeSize());
  // The same 32 bytes under another multicodec (x25519).
  Bytes x25519_form = {0xec, 0x01, 0x20};
  // Three prefix bytes and 32 key bytes make 35. The result is a well-formed did:key, so only the
  // kind of key can be the reason for the refusal.
  x25519_form.resize(35, 0xAA);
  std::string x25519_did = "did:key:" + libp2p::multiformats::MultibaseEncodeBase58(x25519_form);
  // Most rows fail on the receiver's DID. The ID of 600 characters passes that check and fails
  // only when the entry is written, so it shows that a failed write leaves no counts behind
  // either.
  struct Case {
    std::string did;
    Envelope env;
    std::string error;
  } cases[] = {
      {"did:key:z\nspoof", MakeEnvelope("m1"), "invalid receiver DID"},
      {kA + "\nspoof", MakeEnvelope("m1"), "invalid receiver DID"},
      {"", MakeEnvelope("m1"), "invalid receiver DID"},
      {"someone", MakeEnvelope("m1"), "invalid receiver DID"},
      {"did:web:example.com", MakeEnvelope("m1"), "invalid receiver DID"},
      {"did:key:zX", MakeEnvelope("m1"), "invalid receiver DID"},
      {kA + " ", MakeEnvelope("m1"), "invalid receiver DID"},
      {"DID:KEY:" + kA.substr(8), MakeEnvelope("m1"), "invalid receiver DID"},
      {x25519_did, MakeEnvelope("m1"), "invalid receiver DID"},
      {"did:key:z" + std::string(5000, 'a'), MakeEnvelope("m1"), "invalid receiver DID"},
      {kA, MakeEnvelope(std::string(600, 'i')), "db write: key too long"},
      {kA, huge, fmt::format("envelope too large ({} bytes)", huge.ByteSizeLong())},
  };
  for (const auto& c : cases) {
    auto r = Store(c.did, c.env);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(fx_.server->GetStats(), Stats{});
  EXPECT_EQ(fx_.server->GetMailboxCount(), 0);
  // The largest envelope that a fetch answer can carry is taken.
  Envelope fits = MakeEnvelope("fits", MaxFetchableEnvelopeSize());
  std::string* pad = fits.mutable_human_msg()->mutable_conversation_id();
  while (fits.ByteSizeLong() > MaxFetchableEnvelopeSize()) pad->pop_back();
  // Removing one character can also shorten the length fields of the string and of the message
  // around it, so a step can save up to 3 bytes. The result may therefore end up to 2 bytes below
  // the maximum.
  ASSERT_GE(fits.ByteSizeLong() + 2, MaxFetchableEnvelopeSize());
  EXPECT_TRUE(Store(kA, fits));
}

TEST_F(MailServer, UndecodableEntriesAreSkippedAndKept) {
  int64_t later = fx_.now_ms + Days(1);
  WriteRaw({{"mail:" + kA + "\nbad", "\xff\xff\xff", later},
            {"mail:" + kA + "\ngood", MakeEnvelope("good").SerializeAsString(), later}});
  fx_.Open();
  LogCapture logs;
  EXPECT_EQ(FetchIDs(kA), std::vector<std::string>{"good"});
  EXPECT_TRUE(logs.Contains("⚠️ Failed to unmarshal: "));
  // The bad entry has not expired, so a prune leaves it alone, and it stays in the total next to
  // the good one.
  EXPECT_EQ(Prune(), 0);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 2);
}

TEST_F(MailServer, AfterCloseStoresAndFetchesFailAndPruneKeepsEverything) {
  fx_.Open(1s);
  ASSERT_TRUE(Store(kA, MakeEnvelope("m1")));
  ASSERT_TRUE(fx_.server->Close());
  auto stored = Store(kA, MakeEnvelope("m2"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "db write: db closed");
  auto fetched = qov::test::Run(io_, fx_.server->Fetch(Context::Background(), kA));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "db read: db closed");
  // m1 is now past its TTL of 1 s, but nothing can be deleted from a closed store. The prune
  // reports 0 and leaves the index as it was, so both stay in step.
  fx_.now_ms += 5000;
  EXPECT_EQ(Prune(), 0);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 1);
  Ack(kA, {"m1"});
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 0);
}

// Bytes an entry counts against the quotas.
int64_t entryBytes(const std::string& did, const Envelope& env) {
  // The key counts as well as the envelope, so a longer DID or message ID uses up more quota.
  return int64_t(MailKey(did, env.message_id()).size() + env.ByteSizeLong());
}

TEST_F(MailServer, EachSenderHasAQuotaThatSurvivesARestart) {
  auto s = test::NewNode(), t = test::NewNode(), storer = test::NewNode();
  auto mail = [&](const std::string& id) { return test::SignedBy(MakeEnvelope(id, 1000), s.id); };
  // Set before Open, which hands the quota to the server. The IDs s0 to s3 are equally long, so
  // their entries are equally large, and the 10 spare bytes are far too few for a fourth.
  fx_.sender_quota = 3 * entryBytes(kA, mail("s0")) + 10;  // three envelopes, not four
  fx_.Open();
  // StoreFrom also names the peer that brings the mail. That peer is charged when the envelope has
  // no sender who can be verified.
  auto from = [&](const test::Node& peer, Envelope env) {
    return qov::test::Run(io_, fx_.server->StoreFrom(Context::Background(), peer.peer, kA, env));
  };
  const std::string full = fmt::format("sender quota exceeded ({} bytes)", fx_.sender_quota);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Store(kA, mail(fmt::format("s{}", i))));
  auto over = Store(kA, mail("s3"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), full);
  EXPECT_EQ(fx_.server->SenderBytes(s.id.DID), 3 * entryBytes(kA, mail("s0")));
  // Another sender, and mail in s's name that s did not sign (charged to the peer that stored
  // it, not to s), still go in.
  EXPECT_TRUE(Store(kA, test::SignedBy(MakeEnvelope("t0", 1000), t.id)));
  Envelope claims_s = MakeEnvelope("u0", 1000, s.id.DID);
  ASSERT_TRUE(from(storer, claims_s));
  EXPECT_EQ(fx_.server->SenderBytes("peer:" + storer.id.PeerID), entryBytes(kA, claims_s));
  // Anonymous mail counts against the peer that stored it.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(from(storer, MakeEnvelope(fmt::format("a{}", i), 1000, "")));
  auto anon = from(storer, MakeEnvelope("a2", 1000, ""));
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().message(), full);
  EXPECT_TRUE(from(t, MakeEnvelope("a2", 1000, "")));

  int64_t stored = fx_.server->StoredBytes();
  fx_.Open();
  EXPECT_EQ(fx_.server->StoredBytes(), stored);
  EXPECT_EQ(fx_.server->SenderBytes(s.id.DID), 3 * entryBytes(kA, mail("s0")));
  // The usage of s was added up again from the entries on disk, so a restart does not give a
  // sender fresh room.
  over = Store(kA, mail("s3"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), full);
  // Acknowledged mail gives its room back.
  Ack(kA, {"s0"});
  EXPECT_TRUE(Store(kA, mail("s3")));
}

TEST_F(MailServer, TheServerHasATotalQuotaThatSurvivesARestart) {
  // Four senders with one envelope each, so no sender comes near a quota of its own and the
  // refusal can only come from the total.
  std::vector<test::Node> senders(4);
  for (auto& n : senders) n = test::NewNode();
  auto mail = [&](int i) {
    return test::SignedBy(MakeEnvelope(fmt::format("m{}", i), 2000), senders[i].id);
  };
  fx_.total_quota = 3 * entryBytes(kA, mail(0)) + 10;
  fx_.Open();
  const std::string full = fmt::format("mail storage full ({} bytes)", fx_.total_quota);
  // m0 and m2 go to kB and m1 to kA, so the total is shared by all mailboxes and a full server
  // refuses mail for either.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Store(i % 2 ? kA : kB, mail(i)));
  auto over = Store(kA, mail(3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), full);
  fx_.Open();
  EXPECT_EQ(fx_.server->StoredBytes(), 3 * entryBytes(kA, mail(0)));
  over = Store(kB, mail(3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), full);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 3);
  Ack(kB, {"m0"});
  EXPECT_TRUE(Store(kB, mail(3)));
  // Expired mail gives its room back once pruned.
  fx_.now_ms += Days(31);
  EXPECT_EQ(Prune(), 3);
  EXPECT_EQ(fx_.server->StoredBytes(), 0);
}

TEST_F(MailServer, FetchReadsOnlyWhatFitsOneAnswer) {
  fx_.Open();
  constexpr int kCount = 400;  // about 6.4 MB of base64: more than one answer carries
  std::vector<Envelope> envs;
  // The padded IDs make all envelopes the same size, so one base64 size stands for each of them
  // below, and the order of the IDs is the order of storing.
  for (int i = 0; i < kCount; i++) envs.push_back(MakeEnvelope(fmt::format("m{:04d}", i), 12000));
  for (const auto& r : test::StoreAll(io_, fx_.server, kA, envs)) ASSERT_TRUE(r);
  auto first = FetchIDs(kA);
  // Works out the expected cut on its own: the largest number of envelopes whose complete answer
  // stays within 4 MiB. Each one takes over 16000 base64 characters, so at most 262 of the 400
  // fit.
  size_t b64 = Base64Size(envs[0].ByteSizeLong());
  size_t fit = 0;
  while (FetchAnswerSize(fit + 1, (fit + 1) * b64) <= kMaxMessageSize) fit++;
  ASSERT_LT(fit, size_t(kCount));
  ASSERT_EQ(first.size(), fit);
  EXPECT_EQ(first.front(), "m0000");
  EXPECT_EQ(first.back(), fmt::format("m{:04d}", fit - 1));
  // The rest is still there, and comes once these are acknowledged.
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, kCount);
  Ack(kA, first);
  auto second = FetchIDs(kA);
  // The rest fits into a single second answer, and it starts right after the last acknowledged
  // message, so nothing is skipped at the cut.
  ASSERT_EQ(second.size(), size_t(kCount) - fit);
  EXPECT_EQ(second.front(), fmt::format("m{:04d}", fit));
}

TEST_F(MailServer, PeerValuesInLogLinesAreEscaped) {
  fx_.Open();
  LogCapture logs;
  // The ID holds an escape character and a line feed, which could clear a terminal or fake a
  // second log line. It is short enough to be shown whole, so the expected line contains all of it
  // in escaped form.
  ASSERT_TRUE(Store(kA, MakeEnvelope("id\x1b[2J\nfake")));
  EXPECT_TRUE(logs.Contains("📬 Stored mail for " + kA.substr(0, 20) + ": id\\x1b[2J\\nfake (expires: "));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find_first_of("\x1b\n"), std::string::npos) << line;
  }
}

TEST(MailServerOpen, DataDirThatCannotBeCreated) {
  asio::io_context io;
  // The process ID in the name keeps test runs on the same machine out of each other's way.
  auto file =
      std::filesystem::temp_directory_path() / ("qov-mailbox-file-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  // A directory cannot be made below a regular file whatever rights the user has, so this failure
  // does not depend on the account the test runs under.
  auto s = NewPersistentMailServer(io.get_executor(), (file / "sub").string(), 0s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "create data dir: mkdir " + (file / "sub").string() + ": not a directory");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qov::mailbox
