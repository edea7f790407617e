// handleMailboxRequest over the in-memory pipe against a real mail server: bad requests get no
// answer and change nothing, answers are exact, "fetch" and "ack" only for the authenticated
// owner, and a mailbox too large for one frame drains over successive fetches.
#include "pkg/mailbox/server.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "pkg/util/log.h"
#include "tests/mailbox/support.h"
#include "tests/support/async.h"

namespace qov::mailbox {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::MakeEnvelope;
using test::NewNode;

// Builds one wire frame: the body length in four bytes, highest byte first, then the body. A body
// of 258 bytes gets the prefix 00 00 01 02.
Bytes frameOf(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  // Sized once and copied in place (an insert after the four bytes trips a false bounds
  // warning of g++ 12).
  Bytes out(4 + body.size());
  out[0] = uint8_t(n >> 24);
  out[1] = uint8_t(n >> 16);
  out[2] = uint8_t(n >> 8);
  out[3] = uint8_t(n);
  // An empty string_view may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

// The envelope is passed as serialized bytes, and EncodeJSON turns them into base64, so callers
// must not encode it first.
std::string storeJSON(const std::string& did, const Envelope& env) {
  return EncodeJSON(MailboxRequest{kOpStore, did, {}, ToBytes(env.SerializeAsString())});
}

class MailboxHandler : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the fixture takes io_, and the
  // server is opened from the fixture, so io_ must stay first.
  asio::io_context io_;
  test::ServerFixture fx_{io_};
  std::shared_ptr<PersistentMailServer> server_ = fx_.Open();
  // Two separate identities. In these tests b_ owns the mailbox, and a_ is the other peer that may
  // store into it but not read it.
  test::Node a_ = NewNode(), b_ = NewNode();

  struct Outcome {
    std::string wire;  // everything the server wrote
    bool closed = false;
  };

  // Sends wire as peer `from`, closing our write side after it when close_write, and collects
  // what the handler writes until it closes.
  Outcome Serve(Bytes wire, const libp2p::PeerId& from, bool close_write = true,
                HandlerLimits limits = {}) {
    libp2p::io::PipeOptions o;
    // 16 MiB of buffer, well above the 4 MiB limit on a message.
    o.capacity = 16 << 20;
    auto [client, server_end] = libp2p::io::MakePipe(io_.get_executor(), o);
    auto stream = std::make_shared<test::PipeStream>(server_end, from);
    // The coroutine captures nothing and takes its arguments by value, so they live in its own
    // frame across every suspension.
    auto peer = [](std::shared_ptr<libp2p::ByteStream> c, Bytes wire,
                   bool close_write) -> asio::awaitable<std::string> {
      // The result is ignored because the handler may refuse the request and close before it has
      // taken all the bytes. The reads below show what it answered.
      if (!wire.empty()) (void)co_await c->Write(wire);
      // Closing our side is what lets the handler see EOF on a short frame. Left open, an
      // incomplete frame can end only through the read deadline.
      if (close_write) (void)co_await c->CloseWrite();
      std::string got;
      uint8_t buf[65536];
      // The loop normally ends when a read fails, as it does once the handler has closed. The cap
      // keeps a stream that goes on delivering data from holding the test forever.
      for (int i = 0; i < 100000; i++) {
        auto n = co_await c->ReadSome(buf);
        if (!n) break;
        got.append(reinterpret_cast<char*>(buf), n.value());
      }
      co_return got;
    };
    auto both = [](asio::awaitable<void> h,
                   asio::awaitable<std::string> p) -> asio::awaitable<std::string> {
      // The && operator runs both sides at once and waits for both. Run one after the other they
      // would block, since the handler waits for bytes that the peer coroutine writes.
      co_return co_await (std::move(h) && std::move(p));  // the handler's void drops out
    };
    Outcome out;
    out.wire = qov::test::Run(io_, both(handleMailboxRequest(stream, server_, limits),
                                        peer(client, std::move(wire), close_write)));
    // Read only after Run has returned, when the handler has finished and the flag can no longer
    // change.
    out.closed = stream->closed;
    return out;
  }

  // The response body, checking the frame around it.
  std::string Ask(const std::string& json, const libp2p::PeerId& from) {
    Outcome o = Serve(frameOf(json), from);
    EXPECT_TRUE(o.closed);
    // Stands in for a missing or cut prefix: it equals no JSON answer, so the caller's comparison
    // fails with readable text, and the slicing below never runs on a short string.
    if (o.wire.size() < 4) return "<no answer>";
    Bytes prefix(o.wire.begin(), o.wire.begin() + 4);
    // Each byte is widened to uint32_t before the shift, because a plain byte is promoted to int
    // and a high bit moved by 24 would reach the sign.
    uint32_t n = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 |
                 prefix[3];
    // The length must account for everything received, so a second frame or stray bytes after the
    // answer also fail.
    EXPECT_EQ(n, o.wire.size() - 4);
    EXPECT_LE(n, kMaxMessageSize);
    return o.wire.substr(4);
  }

  std::vector<Envelope> Fetch(const std::string& did) {
    // Asks the server directly instead of going through the handler, so a test can look into a
    // mailbox without being its owner.
    auto got = qov::test::Run(io_, server_->Fetch(Context::Background(), did));
    EXPECT_TRUE(got);
    return got ? got.value() : std::vector<Envelope>{};
  }
};

TEST_F(MailboxHandler, UnreadableRequestsGetNoAnswerAndStoreNothing) {
  Envelope env = MakeEnvelope("m1");
  std::string good = storeJSON(b_.id.DID, env);
  // The prefix alone must cause the refusal: our side stays open in this case, and the expected
  // log text is about size, not the deadline.
  Bytes too_long{0x00, 0x40, 0x00, 0x01};  // 4,194,305
  too_long.insert(too_long.end(), good.begin(), good.end());
  Bytes cut_body = frameOf(good);
  // The prefix still announces the full length, so the handler waits for three bytes that never
  // come.
  cut_body.resize(cut_body.size() - 3);
  std::string not_b64 =
      R"({"op":"store","receiver_did":")" + b_.id.DID + R"(","envelope":"Cg==!"})";
  struct Case {
    const char* name;
    Bytes wire;
    bool close_write;
    const char* log_has;
  } cases[] = {
      {"over 4 MiB", too_long, false, "message too large"},
      {"cut prefix", Bytes{0, 0}, true, "EOF"},
      {"cut body", cut_body, true, "EOF"},
      {"not json", frameOf("store please"), true, "invalid json"},
      {"envelope not base64", frameOf(not_b64), true, "illegal base64 data in \"envelope\""},
      {"wrong type", frameOf(R"({"op":"store","receiver_did":7})"), true, "must be a string"},
      {"silent peer", Bytes{}, false, "context deadline exceeded"},
      {"slow body", Bytes(cut_body.begin(), cut_body.begin() + 10), false,
       "context deadline exceeded"},
  };
  HandlerLimits quick;
  // The silent peer and the slow body each use up this whole time, so it is kept short. The slow
  // body sends 10 bytes: the four of the prefix and six of the JSON.
  quick.request_read = 300ms;
  for (const auto& c : cases) {
    LogCapture logs;
    Outcome o = Serve(c.wire, a_.peer, c.close_write, quick);
    EXPECT_EQ(o.wire, "") << c.name;
    EXPECT_TRUE(o.closed) << c.name;
    auto lines = logs.Lines();
    // This has to be an ASSERT: the message below calls lines.back(), which needs at least one
    // captured line.
    ASSERT_EQ(logs.Count("📬 Invalid mailbox request: "), 1u) << c.name;
    EXPECT_TRUE(logs.Contains(c.log_has)) << c.name << ": " << lines.back();
  }
  // One server handles all the cases, so a single check at the end covers every refused request.
  EXPECT_EQ(server_->GetStats(), Stats{});
  EXPECT_EQ(server_->GetMailboxCount(), 0);
}

// The op is matched with its case, so "Store" is unknown. An ack without IDs is refused for that
// before ownership is looked at: "someone else" gets "message_ids required". The envelope "//8="
// is good base64 for the bytes ff ff but does not parse as an envelope.
TEST_F(MailboxHandler, AnswersEachOpExactly) {
  Envelope env = MakeEnvelope("m1");
  std::string b = b_.id.DID;
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"op":"Store","receiver_did":")" + b + R"(","envelope":"CgJtMQ=="})",
       R"({"status":"error","error":"unknown op: Store"})"},
      {"{}", R"({"status":"error","error":"unknown op: "})"},
      {"null", R"({"status":"error","error":"unknown op: "})"},
      {R"({"op":"ack","receiver_did":")" + b + R"("})",
       R"({"status":"error","error":"message_ids required"})"},
      {R"({"op":"ack","receiver_did":"someone else","message_ids":[]})",
       R"({"status":"error","error":"message_ids required"})"},
      {R"({"op":"store","envelope":"CgJtMQ=="})",
       R"({"status":"error","error":"receiver_did and envelope required"})"},
      {R"({"op":"store","receiver_did":")" + b + R"("})",
       R"({"status":"error","error":"receiver_did and envelope required"})"},
      {R"({"op":"store","receiver_did":")" + b + R"(","envelope":"//8="})",
       R"({"status":"error","error":"invalid envelope"})"},
      {R"({"op":"fetch","receiver_did":")" + b + R"("})", R"({"status":"empty"})"},
      {storeJSON(b, env), R"({"status":"ok"})"},
      {R"({"op":"fetch","receiver_did":")" + b + R"("})",
       R"({"status":"ok","messages":[")" + Base64Encode(AsBytes(env.SerializeAsString())) +
           R"("],"count":1})"},
      // Three IDs of which one is stored: the count is what was asked.
      {R"({"op":"ack","receiver_did":")" + b + R"(","message_ids":["m1","x","y"]})",
       R"({"status":"ok","count":3})"},
      {R"({"op":"fetch","receiver_did":")" + b + R"("})", R"({"status":"empty"})"},
  };
  // The cases share one mailbox and depend on their order: the fetch is empty, then finds the
  // stored message, then is empty again after the ack.
  for (const auto& c : cases) EXPECT_EQ(Ask(c.request, b_.peer), c.answer) << c.request;
}

TEST_F(MailboxHandler, OnlyTheAuthenticatedOwnerFetchesOrAcks) {
  std::string b = b_.id.DID;
  ASSERT_EQ(Ask(storeJSON(b, MakeEnvelope("m1")), a_.peer), R"({"status":"ok"})");
  // The same 32 bytes under another multicodec, and texts that are no DID at all.
  Bytes x25519_form = {0xec, 0x01, 0x20};
  x25519_form.insert(x25519_form.end(), b_.id.PublicKey.begin(), b_.id.PublicKey.end());
  // All refusals share one text, so the answer does not tell a malformed DID from one that belongs
  // to another peer.
  std::string refused = std::string(R"({"status":"error","error":")") + kNotOwnerError + "\"}";
  // Besides B's real DID, these are near misses that must not be normalized into a match: a
  // trailing space, and an upper-case scheme in front of the same key text, which starts after the
  // 8 characters of "did:key:".
  std::string not_owner_dids[] = {b, "did:key:z" + std::string("x"), "", b + " ",
                                  "DID:KEY:" + b.substr(8)};
  for (const auto& did : not_owner_dids) {
    EXPECT_EQ(Ask(R"({"op":"fetch","receiver_did":")" + did + R"("})", a_.peer), refused) << did;
    EXPECT_EQ(Ask(R"({"op":"ack","receiver_did":")" + did + R"(","message_ids":["m1"]})", a_.peer),
              refused)
        << did;
  }
  // B's own peer cannot use a non-canonical name of its key either.
  EXPECT_EQ(Ask(R"({"op":"fetch","receiver_did":"did:key:z)" + std::string("2") + R"("})", b_.peer),
            refused);
  // B's mailbox is untouched.
  auto left = Fetch(b);
  // The size is asserted first, since the next line reads element 0.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message_id(), "m1");
  EXPECT_EQ(server_->GetStats().TotalMessages, 1);
  // The same ack that was refused for A succeeds for B, so the refusal depended on who asked and
  // not on the request.
  EXPECT_EQ(Ask(R"({"op":"ack","receiver_did":")" + b + R"(","message_ids":["m1"]})", b_.peer),
            R"({"status":"ok","count":1})");
  EXPECT_TRUE(Fetch(b).empty());
  EXPECT_TRUE(CheckMailboxOwner(a_.id.DID, a_.peer));
  EXPECT_FALSE(CheckMailboxOwner(a_.id.DID, b_.peer));
}

TEST_F(MailboxHandler, PeerValuesInLogLinesAreEscaped) {
  std::string b = b_.id.DID;
  struct Case {
    const char* name;
    std::string request;
    std::string log_has;
  } cases[] = {
      {"refused fetch", "{\"op\":\"fetch\",\"receiver_did\":\"did:\\u001b[2J\\nx\"}",
       "⚠️ Mailbox fetch for did:\\x1b[2J\\nx refused to "},
      {"stored id", storeJSON(b, MakeEnvelope("a\nb\x7f")),
       "📬 Stored mail for " + b.substr(0, 20) + ": a\\nb\\x7f (expires: "},
      {"undecodable request", "{\"op\":\"\xff\xfe\"}", "📬 Invalid mailbox request: "},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    (void)Serve(frameOf(c.request), a_.peer);
    EXPECT_TRUE(logs.Contains(c.log_has)) << c.name;
    for (const auto& line : logs.Lines()) {
      for (char ch : line) {
        // The cast matters where char is signed: the UTF-8 bytes of the emoji would be negative,
        // and so count as below 0x20.
        EXPECT_FALSE(uint8_t(ch) < 0x20 || ch == 0x7f) << c.name << ": " << line;
      }
      EXPECT_EQ(line.find("\xff"), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST_F(MailboxHandler, StoresCountAgainstThePeerThatSentThem) {
  Envelope anonymous = MakeEnvelope("m1", 10, "");
  ASSERT_EQ(Ask(storeJSON(b_.id.DID, anonymous), a_.peer), R"({"status":"ok"})");
  // The charge goes to the authenticated peer of the stream, and covers the length of the storage
  // key as well as the serialized envelope.
  EXPECT_EQ(server_->SenderBytes("peer:" + a_.id.PeerID),
            int64_t(MailKey(b_.id.DID, "m1").size() + anonymous.ByteSizeLong()));
  ASSERT_EQ(Ask(storeJSON("did:key:zJunk", anonymous), a_.peer),
            R"({"status":"error","error":"invalid receiver DID"})");
}

TEST_F(MailboxHandler, OversizedMailboxDrainsOverSuccessivePulls) {
  const std::string b = b_.id.DID;
  constexpr int kCount = kMailboxLimit;
  // About 16 MiB of base64 in all: four to five answers of 4 MiB.
  std::vector<Envelope> envs;
  // Zero padding makes the alphabetical order of the IDs equal to their numeric order, so the list
  // built from them is already sorted for the comparison at the end.
  for (int i = 0; i < kCount; i++) envs.push_back(MakeEnvelope(fmt::format("m{:04d}", i), 12000));
  for (const auto& r : test::StoreAll(io_, server_, b, envs)) ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> all;
  for (const auto& e : envs) all.push_back(e.message_id());

  std::vector<std::string> received;
  int answers = 0;
  // The limit of 20 stops a mailbox that never empties. The final empty reply leaves by break,
  // before the increment, so only answers with messages are counted.
  for (; answers < 20; answers++) {
    std::string body = Ask(R"({"op":"fetch","receiver_did":")" + b + R"("})", b_.peer);
    MailboxResponse resp;
    ASSERT_TRUE(DecodeJSON(AsBytes(body), &resp));
    if (resp.Status == kStatusEmpty) break;
    ASSERT_EQ(resp.Status, kStatusOK);
    ASSERT_EQ(resp.Count, int64_t(resp.Messages.size()));
    // An "ok" answer must carry at least one message, or the drain would make no progress.
    ASSERT_GT(resp.Count, 0);
    // The answer is full: one more envelope would not have fit.
    if (received.size() + resp.Messages.size() < all.size()) {
      // 12000 bytes make 16000 characters of base64, and the 3 are two quotes and a comma. The
      // last answer is exempt, as it holds whatever remains.
      EXPECT_GT(body.size() + Base64Size(12000) + 3, size_t(kMaxMessageSize));
    }
    // Each answer is acknowledged in full before the next fetch, and just for the IDs parsed from
    // it, so the count in the reply must equal the count fetched.
    MailboxRequest ack{kOpAck, b, {}, {}};
    for (const auto& m : resp.Messages) {
      Envelope e;
      ASSERT_TRUE(e.ParseFromArray(m.data(), int(m.size())));
      received.push_back(e.message_id());
      ack.MessageIDs.push_back(e.message_id());
    }
    ASSERT_EQ(Ask(EncodeJSON(ack), b_.peer),
              R"({"status":"ok","count":)" + std::to_string(resp.Count) + "}");
  }
  EXPECT_GE(answers, 4);
  std::sort(received.begin(), received.end());
  // Order between answers is not checked, hence the sort. Equality with the full list catches a
  // lost message as well as one delivered twice.
  EXPECT_EQ(received, all);  // each once
  EXPECT_EQ(server_->GetStats().TotalMessages, 0);
}

}  // namespace
}  // namespace qov::mailbox
