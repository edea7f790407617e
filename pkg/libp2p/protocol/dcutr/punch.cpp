/*
 * Decides what each side of a hole punch sends and when it dials, from the messages, times and
 * dial results passed in. Start() comes first, then OnMessage() and DialResult() move state_
 * along, each returning a Step for the caller to act on. Peer addresses pass through
 * DecodeMessage() and FilterOffered() before they reach remote_, the list that is dialed. Failures
 * go through fail(), which makes the state final.
 */
#include "pkg/libp2p/protocol/dcutr/punch.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/libp2p/protocol/dcutr/pb/holepunch.pb.h"

namespace qov::libp2p::dcutr {

namespace {

enum class Scope { kPublic, kLoopback, kOther };

Scope scopeIp4(const Bytes& v) {
  if (v.size() != 4) return Scope::kOther;
  uint8_t a = v[0], b = v[1];
  if (a == 127) return Scope::kLoopback;
  // The masks cover ranges inside the second byte: 172.20 gives 20 & 0xf0 = 16 and is private,
  // while 172.32 gives 32 and is public; 100.100 gives 100 & 0xc0 = 64 and is shared address
  // space.
  if (a == 0 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
      (a == 100 && (b & 0xc0) == 64) || (a == 169 && b == 254) || a >= 224) {
    return Scope::kOther;  // unspecified, private, link-local, multicast, reserved, broadcast
  }
  return Scope::kPublic;
}

Scope scopeIp6(const Bytes& v) {
  if (v.size() != 16) return Scope::kOther;
  bool zero10 = std::all_of(v.begin(), v.begin() + 10, [](uint8_t x) { return x == 0; });
  bool zero15 = zero10 && std::all_of(v.begin() + 10, v.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && v[15] == 1) return Scope::kLoopback;
  if (zero15 && v[15] == 0) return Scope::kOther;
  if (zero10 && v[10] == 0xff && v[11] == 0xff) return scopeIp4(Bytes(v.begin() + 12, v.end()));
  if ((v[0] & 0xfe) == 0xfc) return Scope::kOther;                  // fc00::/7
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return Scope::kOther;  // fe80::/10
  if (v[0] == 0xff) return Scope::kOther;                           // multicast
  return Scope::kPublic;
}

}  // namespace

Bytes EncodeMessage(const Message& m) {
  pb::HolePunch msg;
  msg.set_type(m.type == Message::kSync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  for (const auto& a : m.addrs) msg.add_obsaddrs(a.data(), a.size());
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// The size is checked before parsing and the address count before copying, which bounds the work a
// peer can cause.
Result<Message> DecodeMessage(BytesView body) {
  if (body.size() > kMaxMessageSize) {
    return Error(fmt::format("message too large ({} bytes)", body.size()), ErrorKind::kLimit);
  }
  pb::HolePunch msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error("malformed message", ErrorKind::kProtocol);
  }
  // Without this check a message with no type would be taken for a CONNECT below, as is everything
  // other than SYNC.
  if (!msg.has_type()) return Error("message without a known type", ErrorKind::kProtocol);
  if (static_cast<size_t>(msg.obsaddrs_size()) > kMaxAddrsPerMessage) {
    return Error(fmt::format("too many addresses ({})", msg.obsaddrs_size()), ErrorKind::kLimit);
  }
  Message m;
  m.type = msg.type() == pb::HolePunch::SYNC ? Message::kSync : Message::kConnect;
  for (const auto& a : msg.obsaddrs()) m.addrs.emplace_back(a.begin(), a.end());
  return m;
}

bool AddrPolicy::Punchable(const Multiaddr& a, const PeerId& peer) const {
  auto cs = a.Components();
  if (cs.size() < 2 || cs.size() > 3) return false;
  Scope scope;
  if (cs[0].code == multiaddr_code::kIp4) {
    scope = scopeIp4(cs[0].value);
  } else if (cs[0].code == multiaddr_code::kIp6) {
    scope = scopeIp6(cs[0].value);
  } else {
    return false;
  }
  if (scope == Scope::kOther || (scope == Scope::kLoopback && !accept_loopback)) return false;
  if (cs[1].code != multiaddr_code::kTcp || cs[1].value.size() != 2) return false;
  // The port is two bytes, so it is 0 only when both are; port 256 has a zero second byte and is
  // valid.
  if (cs[1].value[0] == 0 && cs[1].value[1] == 0) return false;
  if (cs.size() == 3) {
    if (cs[2].code != multiaddr_code::kP2p) return false;
    auto id = PeerId::FromBytes(cs[2].value);
    if (!id || id.value() != peer) return false;
  }
  return true;
}

Offered FilterOffered(const std::vector<Bytes>& raw, const PeerId& peer, const AddrPolicy& policy) {
  Offered out;
  for (const auto& bytes : raw) {
    auto a = Multiaddr::FromBytes(bytes);
    if (!a || !policy.Punchable(a.value(), peer)) {
      out.dropped++;
      continue;
    }
    // /p2p is removed before the comparison, so the same address with and without it counts as
    // one. Duplicates are not counted as dropped and take no place: ten different usable addresses
    // give 8 kept and 2 dropped.
    Multiaddr plain = a.value().DecapsulateCode(multiaddr_code::kP2p);
    if (std::find(out.addrs.begin(), out.addrs.end(), plain) != out.addrs.end()) continue;
    if (out.addrs.size() >= kMaxDialAddrs) {
      out.dropped++;
      continue;
    }
    out.addrs.push_back(std::move(plain));
  }
  return out;
}

Punch::Punch(Role role, PeerId peer, std::vector<Multiaddr> own, AddrPolicy policy)
    : role_(role), peer_(std::move(peer)), own_(std::move(own)), policy_(policy) {}

Bytes Punch::connectFrame() const {
  Message m{Message::kConnect, {}};
  for (const auto& a : own_) {
    // Sends the first addresses in the caller's order, since a peer with the same limit would
    // refuse a longer list as a whole.
    if (m.addrs.size() >= kMaxAddrsPerMessage) break;
    m.addrs.push_back(a.bytes());
  }
  return EncodeMessage(m);
}

Step Punch::fail(Error err) {
  state_ = State::kFailed;
  // The message has to be copied before err is moved into the step.
  last_error_ = err.message();
  Step s;
  s.failed = std::move(err);
  return s;
}

Step Punch::Start(Clock::time_point now) {
  if (state_ != State::kIdle) return fail(Error("started twice", ErrorKind::kInvalidArgument));
  state_ = State::kAwaitConnect;
  // The responder's attempt_ stays 0 here, as each CONNECT it receives adds one; the initiator
  // counts its first round below. A responder without addresses fails only when a CONNECT arrives.
  if (role_ == Role::kResponder) return {};
  if (own_.empty()) return fail(Error("no public address of ours to offer", ErrorKind::kNotFound));
  attempt_ = 1;
  sent_connect_ = now;
  Step s;
  s.send.push_back(connectFrame());
  return s;
}

Step Punch::OnMessage(BytesView body, Clock::time_point now) {
  if (state_ == State::kDone || state_ == State::kFailed || state_ == State::kIdle) {
    return fail(Error("message after the exchange ended", ErrorKind::kProtocol));
  }
  auto decoded = DecodeMessage(body);
  if (!decoded) return fail(decoded.error());
  const Message& m = decoded.value();
  const char* got = m.type == Message::kSync ? "SYNC" : "CONNECT";

  if (role_ == Role::kInitiator) {
    if (state_ != State::kAwaitConnect || m.type != Message::kConnect) {
      return fail(Error(fmt::format("unexpected {}", got), ErrorKind::kProtocol));
    }
    rtt_ = now - sent_connect_;
    auto offered = FilterOffered(m.addrs, peer_, policy_);
    if (offered.addrs.empty()) {
      return fail(Error(fmt::format("no usable address in CONNECT ({} dropped)", offered.dropped),
                        ErrorKind::kNotFound));
    }
    remote_ = std::move(offered.addrs);
    state_ = State::kDialing;
    Step s;
    s.send.push_back(EncodeMessage(Message{Message::kSync, {}}));
    s.dial = remote_;
    // SYNC needs about half a round trip to arrive. With CONNECT sent at 0 ms and the answer in at
    // 80 ms, we dial at 120 ms, about when the responder reads SYNC and dials.
    s.dial_at = now + rtt_ / 2;
    return s;
  }

  // Responder: CONNECT opens a round (also while the previous round's dial is still under way,
  // when the initiator's own dial already failed); SYNC says dial now.
  if (m.type == Message::kConnect) {
    if (state_ == State::kAwaitSync) {
      return fail(Error("unexpected CONNECT", ErrorKind::kProtocol));
    }
    // Checked before counting, so three rounds are accepted and a fourth CONNECT ends the
    // exchange, even if the initiator does not keep to the limit.
    if (attempt_ >= kMaxAttempts) {
      return fail(Error(fmt::format("more than {} rounds", kMaxAttempts), ErrorKind::kLimit));
    }
    attempt_++;
    auto offered = FilterOffered(m.addrs, peer_, policy_);
    if (offered.addrs.empty()) {
      return fail(Error(fmt::format("no usable address in CONNECT ({} dropped)", offered.dropped),
                        ErrorKind::kNotFound));
    }
    if (own_.empty()) return fail(Error("no public address of ours to offer", ErrorKind::kNotFound));
    remote_ = std::move(offered.addrs);
    // The addresses are kept in remote_ until SYNC, which orders the dial; only this state accepts
    // a SYNC.
    state_ = State::kAwaitSync;
    Step s;
    s.send.push_back(connectFrame());
    return s;
  }
  if (state_ != State::kAwaitSync) return fail(Error("unexpected SYNC", ErrorKind::kProtocol));
  state_ = State::kDialing;
  Step s;
  s.dial = remote_;
  s.dial_at = now;
  return s;
}

Step Punch::DialResult(bool connected, Clock::time_point now, const std::string& why) {
  if (state_ != State::kDialing) {
    // The responder may have moved on to a new round; a late result of the old one only
    // matters when it brought the connection.
    if (connected && state_ != State::kFailed) {
      state_ = State::kDone;
      Step s;
      s.done = true;
      return s;
    }
    return {};
  }
  if (connected) {
    state_ = State::kDone;
    Step s;
    s.done = true;
    return s;
  }
  last_error_ = why;
  if (role_ == Role::kResponder) {
    // The initiator decides whether there is another round.
    state_ = State::kAwaitConnect;
    return {};
  }
  // attempt_ already includes the round that just failed: after the failures of rounds 1 and 2 a
  // new CONNECT goes out, after that of round 3 the exchange fails.
  if (attempt_ >= kMaxAttempts) {
    return fail(Error(fmt::format("all {} attempts failed, the last: {}", kMaxAttempts,
                                  why.empty() ? "no connection" : why),
                      ErrorKind::kDeadlineExceeded));
  }
  attempt_++;
  state_ = State::kAwaitConnect;
  // Restarted for each round, so that the next round trip does not include the earlier round and
  // its dial.
  sent_connect_ = now;
  Step s;
  s.send.push_back(connectFrame());
  return s;
}

}  // namespace qov::libp2p::dcutr
