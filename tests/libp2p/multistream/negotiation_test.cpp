/*
 * Drives the two protocol negotiation machines over plain byte vectors, with no socket or event
 * loop. In one test Converse carries messages between an Initiator and a Responder and records how
 * both ended; the other tests put a single machine through its opening or hand it messages one by
 * one. OnMessage returns either an error, which ends the negotiation, or a step holding bytes to
 * send and, on agreement, the selected protocol. Bytes leave a machine through Start and through
 * steps, so whoever drives it must deliver them in that order.
 */
#include "pkg/libp2p/multistream/negotiation.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qov::libp2p::multistream {
namespace {

// The list is captured by value, so the matcher stays valid after the caller's vector is gone.
Responder::Matcher OneOf(std::vector<std::string> supported) {
  return [supported](std::string_view p) {
    return std::find(supported.begin(), supported.end(), p) != supported.end();
  };
}

struct Outcome {
  // Both results begin as errors, so a conversation that runs out of rounds cannot pass for an
  // agreement.
  Result<std::string> initiator = Error("not finished");
  Result<std::string> responder = Error("not finished");
  std::vector<std::string> sent_by_initiator;  // decoded messages, in order
};

// Runs both machines against each other over byte vectors until both have finished or failed.
Outcome Converse(Initiator& ini, Responder& resp) {
  Outcome out;
  Bytes to_resp = ini.Start(), to_ini = resp.Start();
  bool ini_done = false, resp_done = false;
  // The bound turns two machines waiting on each other into a failed expectation instead of a
  // hang.
  for (int round = 0; round < 100 && !(ini_done && resp_done); round++) {
    auto a = DecodeMessages(to_resp);
    EXPECT_TRUE(a);
    // Just the decoded bytes are dropped; a message cut off at the end stays for the next round.
    to_resp.erase(to_resp.begin(), to_resp.begin() + static_cast<long>(a.value().consumed));
    for (const auto& msg : a.value().messages) {
      // Recorded before the resp_done check, so the transcript also shows messages decoded after
      // the responder finished.
      out.sent_by_initiator.push_back(msg);
      if (resp_done) continue;
      auto step = resp.OnMessage(msg);
      if (!step) {
        out.responder = step.error();
        resp_done = true;
        continue;
      }
      // The reply is queued before the selection is looked at, since the initiator still needs the
      // echo to finish.
      to_ini.insert(to_ini.end(), step.value().send.begin(), step.value().send.end());
      if (step.value().selected) {
        out.responder = *step.value().selected;
        resp_done = true;
      }
    }
    auto b = DecodeMessages(to_ini);
    EXPECT_TRUE(b);
    to_ini.erase(to_ini.begin(), to_ini.begin() + static_cast<long>(b.value().consumed));
    for (const auto& msg : b.value().messages) {
      if (ini_done) continue;
      auto step = ini.OnMessage(msg);
      if (!step) {
        out.initiator = step.error();
        ini_done = true;
        continue;
      }
      to_resp.insert(to_resp.end(), step.value().send.begin(), step.value().send.end());
      if (step.value().selected) {
        out.initiator = *step.value().selected;
        ini_done = true;
      }
    }
    // Once the initiator gave up, nothing more reaches the responder.
    if (ini_done && !out.initiator) break;
  }
  return out;
}

TEST(MultistreamNegotiation, AgreesOrRefuses) {
  struct Case {
    const char* name;
    std::vector<std::string> proposed, supported;
    std::string want;  // "" when every proposal is refused
    std::vector<std::string> transcript;
  };
  const std::string h(kProtocolID);
  // In "na then success" the header and "/tls/1.0.0" arrive together, the responder answers "na",
  // and "/noise" follows in the next round.
  const Case cases[] = {
      {"first accepted", {"/noise"}, {"/noise", "/tls/1.0.0"}, "/noise", {h, "/noise"}},
      {"na then success",
       {"/tls/1.0.0", "/noise"},
       {"/noise"},
       "/noise",
       {h, "/tls/1.0.0", "/noise"}},
      {"initiator's order wins", {"/b", "/a"}, {"/a", "/b"}, "/b", {h, "/b"}},
      {"all rejected", {"/x", "/y"}, {"/a"}, "", {h, "/x", "/y"}},
  };
  for (const auto& c : cases) {
    Initiator ini(c.proposed);
    Responder resp(OneOf(c.supported), c.supported, {});
    Outcome out = Converse(ini, resp);
    EXPECT_EQ(out.sent_by_initiator, c.transcript) << c.name;
    // A responder that refused everything is still waiting for proposals, so its result stays "not
    // finished" and is not checked. The expected message spells out /x and /y, which ties this
    // branch to the one refusal case.
    if (c.want.empty()) {
      ASSERT_FALSE(out.initiator) << c.name;
      EXPECT_TRUE(is(out.initiator.error(), ErrorKind::kNotSupported)) << c.name;
      EXPECT_EQ(out.initiator.error().message(), "protocols not supported: [/x /y]");
      continue;
    }
    ASSERT_TRUE(out.initiator) << c.name << ": " << out.initiator.error().message();
    ASSERT_TRUE(out.responder) << c.name << ": " << out.responder.error().message();
    EXPECT_EQ(out.initiator.value(), c.want) << c.name;
    EXPECT_EQ(out.responder.value(), c.want) << c.name;
  }
}

TEST(MultistreamNegotiation, InitiatorOpensWithHeaderAndProposalTogether) {
  Initiator ini({"/noise"});
  // Literal bytes are compared rather than EncodeMessage output, so a mistake shared by encoder
  // and decoder would still show. Sending both messages at once saves waiting for the peer's
  // header.
  EXPECT_EQ(HexEncode(ini.Start()), "132f6d756c746973747265616d2f312e302e300a072f6e6f6973650a");
}

TEST(MultistreamNegotiation, InitiatorRejectsWrongAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // what the responder sends
    ErrorKind kind;
  };
  const std::string h(kProtocolID);
  // "/a" is the very protocol proposed, yet it is an error while the header is outstanding. "na"
  // gives kNotSupported because no second proposal is left to try.
  const Case cases[] = {
      {"wrong header", {"/multistream/2.0.0"}, ErrorKind::kProtocol},
      {"answer before header", {"/a"}, ErrorKind::kProtocol},
      {"echo of another protocol", {h, "/b"}, ErrorKind::kProtocol},
      {"list instead of answer", {h, "ls"}, ErrorKind::kProtocol},
      {"refused", {h, "na"}, ErrorKind::kNotSupported},
  };
  for (const auto& c : cases) {
    Initiator ini({"/a"});
    ini.Start();
    // Starts as a success, so a case in which no message is refused fails the assertion below.
    Result<Step> last = Step{};
    for (const auto& m : c.messages) {
      last = ini.OnMessage(m);
      if (!last) break;
    }
    ASSERT_FALSE(last) << c.name;
    EXPECT_TRUE(is(last.error(), c.kind)) << c.name << ": " << last.error().message();
  }
}

TEST(MultistreamNegotiation, ResponderAnswersLsOrRefusesIt) {
  for (bool answer_ls : {true, false}) {
    // The matcher decides what is accepted, while the separate list is what "ls" is answered with.
    Responder resp(OneOf({"/a", "/b"}), {"/a", "/b"}, {.answer_ls = answer_ls});
    EXPECT_EQ(resp.Start(), EncodeMessage(kProtocolID));
    ASSERT_TRUE(resp.OnMessage(kProtocolID));
    auto step = resp.OnMessage("ls");
    ASSERT_TRUE(step);
    EXPECT_FALSE(step.value().selected);
    EXPECT_EQ(step.value().send, answer_ls ? EncodeList({"/a", "/b"}) : EncodeMessage("na"));
    // Negotiation goes on after the list.
    step = resp.OnMessage("/b");
    ASSERT_TRUE(step);
    EXPECT_EQ(step.value().selected, "/b");
    EXPECT_EQ(step.value().send, EncodeMessage("/b"));
  }
}

TEST(MultistreamNegotiation, ResponderNeverSelectsCommands) {
  // The matcher accepts any string, so a refusal here can come only from the responder's own
  // handling of command words.
  Responder resp([](std::string_view) { return true; }, {}, {.answer_ls = false});
  ASSERT_TRUE(resp.OnMessage(kProtocolID));
  for (std::string_view cmd : {kNotAvailable, kList}) {
    auto step = resp.OnMessage(cmd);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step.value().selected) << cmd;
    EXPECT_EQ(step.value().send, EncodeMessage("na"));
  }
}

TEST(MultistreamNegotiation, ResponderRejectsWrongHeader) {
  Responder resp(OneOf({"/a"}), {}, {});
  // "/a" would match as a proposal, so the error must come from the header check.
  auto r = resp.OnMessage("/a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
  EXPECT_EQ(r.error().message(),
            "received mismatch in protocol id: expected \"/multistream/1.0.0\", got \"/a\"");
}

TEST(MultistreamNegotiation, ResponderBoundsProposals) {
  Responder resp(OneOf({"/a"}), {}, {.max_proposals = 3});
  ASSERT_TRUE(resp.OnMessage(kProtocolID));
  for (int i = 0; i < 3; i++) {
    auto step = resp.OnMessage("/x" + std::to_string(i));
    ASSERT_TRUE(step);
    EXPECT_EQ(step.value().send, EncodeMessage("na"));
  }
  // The three refusals used up the limit. This fourth proposal is one the matcher accepts, which
  // shows that the limit is applied before matching.
  auto r = resp.OnMessage("/a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kLimit));
}

}  // namespace
}  // namespace qov::libp2p::multistream
