/*
 * Upgrades a raw connection in a fixed order: choose a security protocol, run its handshake on the
 * raw connection, then settle the muxer over the secured one. The public entry point puts one
 * deadline around the private coroutine doing these steps and closes the raw connection on any
 * error. The initiator flag picks the proposing or answering side at each step, so both ends must
 * hold opposite roles.
 */
#include "pkg/libp2p/network/upgrader.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/multistream/multistream.h"
#include "pkg/util/context.h"

namespace qov::libp2p::network {

Upgrader::Upgrader(std::vector<std::shared_ptr<SecurityTransport>> security,
                   std::vector<std::shared_ptr<Muxer>> muxers, std::chrono::milliseconds timeout)
    : security_(std::move(security)), muxers_(std::move(muxers)), timeout_(timeout) {}

std::vector<std::string> Upgrader::SecurityIDs() const {
  std::vector<std::string> ids;
  for (auto& s : security_) ids.push_back(s->ID());
  return ids;
}

std::vector<std::string> Upgrader::MuxerIDs() const {
  std::vector<std::string> ids;
  for (auto& m : muxers_) ids.push_back(m->ID());
  return ids;
}

// The timeout covers all steps together, not each one: with the default 15 seconds, a handshake
// taking 14 leaves one for the muxer. raw is copied, not moved, into the inner coroutine because
// this frame needs it to close the connection on failure.
Task<Upgraded> Upgrader::Upgrade(std::shared_ptr<RawConn> raw, bool initiator,
                                 std::optional<PeerId> expected) {
  Context ctx = Context::WithTimeout(Context::Background(), timeout_);
  auto r = co_await RunWithContext<Upgraded>(ctx, upgrade(raw, initiator, std::move(expected)));
  if (!r) {
    raw->Close();
    if (r.error().Is(ErrorKind::kDeadlineExceeded)) {
      co_return Error("upgrade timed out", ErrorKind::kDeadlineExceeded);
    }
    co_return r.error();
  }
  co_return r;
}

Task<Upgraded> Upgrader::upgrade(std::shared_ptr<RawConn> raw, bool initiator,
                                 std::optional<PeerId> expected) {
  const bool outbound = initiator;
  // No co_await inside ?: here: g++ 12 destroys such temporaries twice.
  Result<std::string> chosen = Error("");
  if (outbound && security_.size() == 1) {
    // One choice: our first handshake message goes with the proposal, and a refusal shows
    // when the handshake reads the answer.
    QOV_CO_TRY(raw, multistream::SelectLazy(raw, security_[0]->ID()));
    chosen = security_[0]->ID();
  } else if (outbound) {
    chosen = co_await multistream::SelectOneOf(*raw, SecurityIDs());
  } else {
    // Our echo leaves with the handshake's first message.
    Bytes answer;
    chosen = co_await multistream::Negotiate(*raw, SecurityIDs(), &answer);
    if (chosen) {
      // raw is replaced so that SecureInbound writes through the wrapper holding the answer; on
      // the bare connection the other side would not receive it.
      raw = multistream::AnswerLazily(std::move(raw), std::move(answer),
                                      co_await asio::this_coro::executor);
    }
  }
  if (!chosen) co_return wrap("security negotiation", chosen.error());
  std::shared_ptr<SecurityTransport> sec;
  for (auto& s : security_) {
    if (s->ID() == chosen.value()) sec = s;
  }
  Result<std::shared_ptr<SecureConn>> secured = Error("");
  if (outbound) {
    secured = co_await sec->SecureOutbound(raw, expected.value_or(PeerId()));
  } else {
    secured = co_await sec->SecureInbound(raw);
  }
  if (!secured) {
    // After a lazy proposal the refusal surfaces only inside the handshake, so kNotSupported is
    // reported under the negotiation prefix.
    bool refused = is(secured.error(), ErrorKind::kNotSupported);
    co_return wrap(refused ? "security negotiation" : "security handshake", secured.error());
  }
  std::shared_ptr<SecureConn> conn = secured.value();
  // SecureOutbound was given the expected peer, but SecureInbound takes none, so the answering
  // role compares the proven identity here.
  if (!outbound && expected && conn->RemotePeer() != *expected) {
    conn->Close();
    co_return Error(fmt::format("security handshake: peer id mismatch: expected {}, got {}",
                                expected->ToBase58(), conn->RemotePeer().ToBase58()),
                    ErrorKind::kPeerIDMismatch);
  }

  std::string muxer_id = conn->EarlyMuxer();
  std::vector<std::string> ids = MuxerIDs();
  // A muxer named by the handshake saves a negotiation, but counts only if we have it; otherwise
  // both sides negotiate over the secured connection.
  if (muxer_id.empty() || std::find(ids.begin(), ids.end(), muxer_id) == ids.end()) {
    Result<std::string> m = Error("");
    if (outbound) {
      m = co_await multistream::SelectOneOf(*conn, ids);
    } else {
      m = co_await multistream::Negotiate(*conn, ids);
    }
    if (!m) {
      conn->Close();
      co_return wrap("muxer negotiation", m.error());
    }
    muxer_id = m.value();
  }
  for (auto& m : muxers_) {
    if (m->ID() == muxer_id) {
      auto muxed = m->NewConn(conn, outbound);
      // Started before it is returned, as Upgraded promises its users.
      muxed->Start();
      co_return Upgraded{conn, muxed, sec->ID(), muxer_id};
    }
  }
  conn->Close();
  co_return Error("muxer negotiation: no muxer " + muxer_id, ErrorKind::kNotSupported);
}

}  // namespace qov::libp2p::network
