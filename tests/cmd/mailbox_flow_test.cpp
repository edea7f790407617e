// Mail between daemons: a mail server daemon keeps mail that a sender left for a node; that node's
// daemon pulls it 5 s after start, hands it to the offline-mail callback and acknowledges it; a
// second daemon with the same mail server gets nothing of it, and nobody but the owner can fetch.
#include <signal.h>

#include "pkg/mailbox/server.h"
#include "pkg/p2p/sign.h"
#include "tests/cmd/mailbox_daemons.h"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Mail signed by `from`, as a node sends it.
mailbox::Envelope Mail(std::string id, const identity::QOVIdentity& from) {
  mailbox::Envelope e;
  e.set_message_id(std::move(id));
  e.set_sender_did(from.DID);
  e.set_timestamp(1700000000000);
  e.mutable_agent_msg()->set_text("hello while you were away");
  EXPECT_TRUE(p2p::SignEnvelopeSimple(e, from));
  return e;
}

class MailboxFlow : public test::MailDaemons {};

TEST_F(MailboxFlow, PulledMailReachesTheOfflineCallbackAndIsAcknowledged) {
  auto m = Start("m", MailConfig("m"));
  std::string m_addr = ReadyAddr(*m);
  ASSERT_FALSE(m_addr.empty()) << m->Stderr();
  std::string m_id = PeerOf(m_addr);
  EXPECT_NE(m->Stdout().find("  Mail Server: true\n"), std::string::npos);
  std::string mail_dir = (dir_ / "m-mail").string();
  EXPECT_NE(m->Stderr().find("📬 PersistentMailServer started: " + mail_dir + " (TTL: 720h0m0s)"),
            std::string::npos);
  EXPECT_NE(m->Stderr().find("📬 Persistent Mail Server enabled: " + mail_dir), std::string::npos);

  // A sender in this process leaves two mails for B while B is not running.
  auto sender_id = identity::NewIdentity().value();
  auto b_id = GiveIdentity("b");
  auto sender = Peer(sender_id, m_addr);
  for (const char* id : {"mail-1", "mail-2"}) {
    auto r =
        test::Run(io_, sender->Deliver(Context::Background(), b_id.DID, Mail(id, sender_id)));
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(m->WaitStderr("📬 Stored mail for " + b_id.DID.substr(0, 20) + ": mail-2"));

  std::string peers = "mail_server_peers:\n  - not-a-peer-id\n  - " + m_id +
                      "\nbootstrap_peers:\n  - " + m_addr + "\n";
  auto a = Start("a", peers);
  auto b = Start("b", peers);
  ASSERT_FALSE(ReadyAddr(*a).empty()) << a->Stderr();
  ASSERT_FALSE(ReadyAddr(*b).empty()) << b->Stderr();

  ASSERT_TRUE(b->WaitStderr("📬 Received 2 offline messages", 30s)) << b->Stderr();
  EXPECT_NE(b->Stderr().find("📬 Pulled 2 offline messages"), std::string::npos);
  ASSERT_TRUE(m->WaitStderr("📬 Acked 2 mails for " + b_id.DID.substr(0, 20), 15s)) << m->Stderr();

  std::string a_log = a->Stderr();
  EXPECT_NE(a_log.find("⚠️ Invalid mail server peer not-a-peer-id: "), std::string::npos)
      << a_log;
  EXPECT_NE(a_log.find("📬 Mail Server configured: " + m_id), std::string::npos);
  EXPECT_NE(a_log.find("📬 Mailbox client started (pull interval: 30s)"), std::string::npos);
  EXPECT_EQ(a_log.find("offline messages"), std::string::npos) << a_log;

  // Every fetch and acknowledgement came from its mailbox's owner.
  EXPECT_EQ(m->Stderr().find("refused"), std::string::npos);
  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  m->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(m->Wait(), 0) << m->Stderr();
}

TEST_F(MailboxFlow, OnlyTheOwnerFetchesAndNonMailServersRefuseTheProtocol) {
  auto m = Start("m", MailConfig("m"));
  std::string m_addr = ReadyAddr(*m);
  ASSERT_FALSE(m_addr.empty()) << m->Stderr();
  auto owner = identity::NewIdentity().value();
  auto other = identity::NewIdentity().value();
  auto sender = Peer(other, m_addr);
  ASSERT_TRUE(
      test::Run(io_, sender->Deliver(Context::Background(), owner.DID, Mail("x1", other))));

  // A peer that names the owner's DID over its own key gets an empty answer; the mail stays.
  {
    auto c = mailbox::NewMailboxClient(hosts_.back(), nullptr, owner.DID);
    c->SetPrimary(libp2p::PeerId::Decode(PeerOf(m_addr)).value());
    auto got = test::Run(io_, c->Pull(Context::Background()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got.value().empty());
    ASSERT_TRUE(m->WaitStderr(std::string("⚠️ Mailbox fetch for ") + owner.DID.substr(0, 20)));
  }
  auto real = Peer(owner, m_addr);
  auto got = test::Run(io_, real->Pull(Context::Background()));
  ASSERT_TRUE(got);
  ASSERT_EQ(got.value().size(), 1u);
  EXPECT_EQ(got.value()[0].message_id(), "x1");

  // A node that is not a mail server does not speak the protocol.
  auto plain = Start("p", "");
  std::string p_addr = ReadyAddr(*plain);
  ASSERT_FALSE(p_addr.empty());
  auto to_plain = Peer(other, p_addr);
  auto refused =
      test::Run(io_, to_plain->Deliver(Context::Background(), owner.DID, Mail("x2", other)));
  EXPECT_FALSE(refused);
  m->Signal(SIGTERM);
  plain->Signal(SIGTERM);
  EXPECT_EQ(m->Wait(), 0);
  EXPECT_EQ(plain->Wait(), 0);
}

}  // namespace
}  // namespace qov
