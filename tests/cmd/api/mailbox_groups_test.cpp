// Mailbox and group endpoints through a real socket, against real mail servers, mailbox clients
// and group managers on loopback.
#include "pkg/p2p/sign.h"
#include "pkg/util/log.h"
#include "tests/cmd/api/api_fixture.h"

namespace qov::test {
namespace {

using nlohmann::ordered_json;

// Runs mail and group requests between nodes over HTTP and checks both the answers and what the
// nodes then hold. The mailbox tests first point nodes at a mail server with UseMailServer, then
// deliver, look into the server's store with Waiting, pull, and count what reached the receiver's
// callback with PulledCount. The group test follows one group through its life, from creation on
// one node to joining, sending and leaving on another. Later expectations build on the state left
// by earlier steps, so the order of the requests matters.
class MailboxAPITest : public APITest {
 protected:
  // node uses server's mail server as its primary.
  void UseMailServer(TestNode& node, TestNode& server) {
    Connect(node, server);
    Net().Do([&] { node.mailbox->SetPrimary(server.peer); });
  }
  std::vector<mailbox::Envelope> Waiting(TestNode& server, const std::string& did) {
    auto r = Net().Await(server.mail->Fetch(Context::Background(), did));
    // A failed fetch also yields an empty list, so emptiness alone does not prove the mailbox was
    // read. Fetching removes nothing: the test below looks at the mail this way and can still pull
    // it.
    return r ? r.value() : std::vector<mailbox::Envelope>{};
  }
  size_t PulledCount(TestNode& n) {
    return Net().Do([&] {
      // Adds up envelopes, not batches: batches of 1 and 3 give 4.
      size_t c = 0;
      for (const auto& b : *n.pulled) c += b.size();
      return c;
    });
  }
};

TEST_F(MailboxAPITest, DeliveredMailIsSignedAndPulledOnce) {
  NodeOptions mail;
  mail.mail_server = true;
  auto& m = Start(mail);
  auto& a = Start();
  auto& r = Start();
  // Sender and receiver share m as their primary, which is how mail delivered through a can be
  // pulled through r.
  UseMailServer(a, m);
  UseMailServer(r, m);

  auto d = Http(a.port, "POST", "/api/v1/mailbox/deliver",
                R"({"receiver_did":")" + r.id.DID + R"(","text":"while you were out"})")
               .JSON();
  EXPECT_EQ(d["status"], "delivered");
  EXPECT_EQ(d["receiver"], r.id.DID);
  std::string id = d["message_id"];
  EXPECT_EQ(id.rfind("mail-", 0), 0u);

  // What the mail server holds carries the sender's signature.
  auto held = Waiting(m, r.id.DID);
  // Must stop the test on failure, because the lines below index held[0].
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].message_id(), id);
  EXPECT_EQ(held[0].sender_did(), a.id.DID);
  auto verdict = p2p::VerifyEnvelopeSimple(held[0]);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_TRUE(verdict.value());

  // The receiver's pull hands it to the callback, and acknowledges it only afterwards.
  EXPECT_EQ(Http(r.port, "POST", "/api/v1/mailbox/pull").body, "{\"count\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(PulledCount(r), 1u);
  EXPECT_EQ(Net().Do([&] { return (*r.pulled)[0][0].human_msg().text().text(); }),
            "while you were out");
  // The acknowledgement follows the callback, so the server may still hold the mail when the pull
  // has answered. That is why this polls instead of checking once.
  EXPECT_TRUE(Eventually([&] { return Waiting(m, r.id.DID).empty(); }));
  EXPECT_EQ(Http(r.port, "POST", "/api/v1/mailbox/pull").body, "{\"status\":\"empty\"}\n");

  // Two pulls at once share one batch: it reaches the callback once.
  for (int i = 0; i < 3; i++) {
    Http(a.port, "POST", "/api/v1/mailbox/deliver",
         R"({"receiver_did":")" + r.id.DID + R"(","text":"again"})");
  }
  HttpClient p1(r.port), p2(r.port);
  // Both requests are sent on separate connections before either answer is read, which lets the
  // pulls overlap.
  p1.Send("POST", "/api/v1/mailbox/pull");
  p2.Send("POST", "/api/v1/mailbox/pull");
  auto a1 = p1.Read(), a2 = p2.Read();
  ASSERT_TRUE(a1 && a2);
  // An answer of {"status":"empty"} has no count field and counts as 0.
  auto count = [](const HttpAnswer& x) { return x.JSON().value("count", 0); };
  // Checks the sum only, since which pull gets the mail depends on timing: 3 and 0 passes just as
  // 0 and 3 does. If both handed out the batch, the sum would be 6.
  EXPECT_EQ(count(*a1) + count(*a2), 3) << a1->body << a2->body;
  // One envelope from the first pull and three from this round.
  EXPECT_EQ(PulledCount(r), 4u);

  // mailbox/stats: the counters of the mail server, by field name in field order.
  auto stats = Http(m.port, "GET", "/api/v1/mailbox/stats").JSON();
  EXPECT_EQ(stats.begin().key(), "TotalMessages");
  // One delivery at the start and three in the loop. Pulling the mail does not lower this counter.
  EXPECT_EQ(stats["StoreCount"], 4);
  EXPECT_FALSE(stats.contains("status"));
  // Node a uses a mail server but does not run one, so it has no counters to show.
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/mailbox/stats").body, "{\"status\":\"disabled\"}\n");
}

TEST_F(MailboxAPITest, DeliveryFallsBackToTheLocalMailServer) {
  LogCapture log;
  NodeOptions mail;
  mail.mail_server = true;
  auto& m = Start(mail);  // no primary: delivery fails, the local store takes it
  auto& plain = Start();  // neither
  auto stored = Http(m.port, "POST", "/api/v1/mailbox/deliver",
                     R"({"receiver_did":")" + plain.id.DID + R"(","text":"kept here"})")
                    .JSON();
  EXPECT_EQ(stored["status"], "stored");
  // The mail is addressed to plain but held by m, the node that took the request.
  auto held = Waiting(m, plain.id.DID);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].message_id(), stored["message_id"]);
  auto verdict = p2p::VerifyEnvelopeSimple(held[0]);
  EXPECT_TRUE(verdict && verdict.value());

  EXPECT_EQ(Http(plain.port, "POST", "/api/v1/mailbox/deliver",
                 R"({"receiver_did":")" + m.id.DID + R"(","text":"lost"})")
                .body,
            "{\"error\":\"no mail server configured\",\"status\":\"error\"}\n");
  // A store the local server refuses: logged, and the answer carries the delivery error.
  auto refused =
      Http(m.port, "POST", "/api/v1/mailbox/deliver", R"({"receiver_did":"bad\nDID","text":"x"})")
          .JSON();
  // The caller sees why delivery failed, not why the fallback store refused. The store's own
  // reason appears only in the log line checked next.
  EXPECT_EQ(refused["error"], "no mail server configured");
  EXPECT_EQ(log.Count("⚠️ Direct store failed: "), 1u);
  EXPECT_EQ(Http(plain.port, "POST", "/api/v1/mailbox/pull").body,
            "{\"error\":\"no mail server configured\",\"status\":\"error\"}\n");
}

class GroupAPITest : public APITest {};

TEST_F(GroupAPITest, CreateJoinSendLeave) {
  LogCapture log;
  auto& a = Start();
  auto& b = Start();
  Connect(a, b);
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/group/list").body, "[]\n");
  ExpectPlain(Http(a.port, "POST", "/api/v1/group/create", R"({"name":""})"), 400, "name required");
  // 101 characters, one over the limit. This refusal is a JSON error from the group code, unlike
  // the plain 400 for the empty name above.
  auto too_long =
      Http(a.port, "POST", "/api/v1/group/create", R"({"name":")" + std::string(101, 'n') + R"("})")
          .JSON();
  EXPECT_EQ(too_long["error"], "group name must be 1-100 characters");

  auto created = Http(a.port, "POST", "/api/v1/group/create", R"({"NAME":"crew <&>"})");
  // Looks at the raw body because parsing the JSON would turn the escapes back into "<&>" and hide
  // whether they were written.
  EXPECT_NE(created.body.find("crew \\u003c\\u0026\\u003e"), std::string::npos) << created.body;
  auto c = created.JSON();
  EXPECT_EQ(c["status"], "created");
  std::string gid = c["group_id"];
  EXPECT_EQ(gid.size(), 40u);

  auto list = Http(a.port, "GET", "/api/v1/group/list").JSON();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  // The creation time is copied from the answer itself, so this pins the keys, their order and the
  // other values, and requires only that created_at is a number.
  EXPECT_EQ(DumpJSON(list[0]),
            R"({"created_at":)" + std::to_string(list[0]["created_at"].get<int64_t>()) +
                R"(,"group_id":")" + gid + R"(","members":1,"name":"crew \u003c\u0026\u003e"})");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/status").JSON()["group_count"], 1);

  ExpectPlain(Http(a.port, "GET", "/api/v1/group/info"), 400, "group_id required");
  auto info = Http(a.port, "GET", "/api/v1/group/info?group_id=" + gid).JSON();
  EXPECT_EQ(info["group_id"], gid);
  EXPECT_EQ(info["creator_did"], a.id.DID);
  // The creator is a member from the start, which agrees with "members":1 in the list.
  EXPECT_EQ(info["member_dids"], ordered_json::array({a.id.DID}));
  EXPECT_EQ(DumpJSON(info["settings"]), R"({"max_members":500,"history_visible":true})");
  EXPECT_FALSE(info.contains("status"));
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/group/info?group_id=grp-nope").body,
            "{\"error\":\"group not found: grp-nope\",\"status\":\"error\"}\n");

  EXPECT_EQ(Http(b.port, "POST", "/api/v1/group/join", R"({"group_id":")" + gid + R"("})").body,
            R"({"group_id":")" + gid + "\",\"status\":\"joined\"}\n");
  EXPECT_EQ(Http(b.port, "POST", "/api/v1/group/join", R"({"group_id":")" + gid + R"("})")
                .JSON()["error"],
            "already in group: " + gid);
  // Messages flow once the topic's mesh has formed; each send answers with its own ID.
  std::string want =
      "👥 Group " + gid.substr(0, 16) + " message from " + a.id.DID.substr(0, 20) + ": hi all";
  // Sends again on each try, because a message published before the mesh exists may reach nobody.
  // The inner wait gives each message 500 ms to show up in the log before the next is sent.
  EXPECT_TRUE(Eventually([&] {
    auto s = Http(a.port, "POST", "/api/v1/group/send",
                  R"({"group_id":")" + gid + R"(","text":"hi all"})")
                 .JSON();
    EXPECT_EQ(s["status"], "sent");
    EXPECT_EQ(s["group_id"], gid);
    return Eventually([&] { return log.Contains(want); }, std::chrono::milliseconds(500));
  }));

  EXPECT_EQ(Http(b.port, "POST", "/api/v1/group/leave", R"({"group_id":")" + gid + R"("})").body,
            R"({"group_id":")" + gid + "\",\"status\":\"left\"}\n");
  // Leaving is not idempotent: the second request is an error, as a second join was.
  EXPECT_EQ(Http(b.port, "POST", "/api/v1/group/leave", R"({"group_id":")" + gid + R"("})")
                .JSON()["error"],
            "not in group: " + gid);
  EXPECT_EQ(
      Http(b.port, "POST", "/api/v1/group/send", R"({"group_id":")" + gid + R"(","text":"x"})")
          .JSON()["error"],
      "not in group: " + gid);
  EXPECT_EQ(Http(b.port, "GET", "/api/v1/group/list").body, "[]\n");
  // A group left stays known.
  EXPECT_EQ(Http(b.port, "GET", "/api/v1/group/info?group_id=" + gid).JSON()["group_id"], gid);
}

}  // namespace
}  // namespace qov::test
