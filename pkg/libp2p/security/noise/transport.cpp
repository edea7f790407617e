/*
 * Runs Noise handshakes over a raw connection and wraps the result in a Conn. secure() serves both
 * directions: it moves length-prefixed frames between the connection and a Handshake until that is
 * done, then takes its ciphers. The static key and its signed payload are shared by the handshakes
 * of one Transport, while spare_ephemeral_ passes a one-time key from one handshake to a later one
 * under spare_mu_.
 */
#include "pkg/libp2p/security/noise/transport.h"

#include "pkg/libp2p/security/noise/conn.h"
#include "pkg/libp2p/security/noise/handshake.h"
#include "pkg/libp2p/security/noise/payload.h"

namespace qov::libp2p::noise {

namespace {

Bytes Frame(BytesView msg) {
  Bytes frame;
  frame.reserve(kFrameHeaderLen + msg.size());
  // The length is big-endian: 300 bytes gives 0x01 0x2C. WriteMessage caps a message at 65535
  // bytes, so two bytes are enough.
  frame.push_back(static_cast<uint8_t>(msg.size() >> 8));
  frame.push_back(static_cast<uint8_t>(msg.size()));
  frame.insert(frame.end(), msg.begin(), msg.end());
  return frame;
}

Error HandshakeError(Error err) {
  // A mismatch is passed on without the prefix, so its text stays as PeerIDMismatch wrote it.
  if (is(err, ErrorKind::kPeerIDMismatch)) return err;
  return wrap("noise handshake", std::move(err));
}

// Reads one length-prefixed handshake message; the 2-byte length bounds it to 65535 bytes.
Task<Bytes> ReadFrame(RawConn& conn) {
  uint8_t hdr[kFrameHeaderLen];
  QOV_CO_TRY(co_await ReadExact(conn, hdr));
  Bytes msg((size_t{hdr[0]} << 8) | hdr[1]);
  QOV_CO_TRY(co_await ReadExact(conn, msg));
  co_return msg;
}

}  // namespace

// The initializers build on one another: payload_ signs static_key_ with identity_, so the
// declaration order of these members matters.
Transport::Transport(crypto::Ed25519PrivateKey identity, std::vector<std::string> muxers)
    : identity_(std::move(identity)),
      muxers_(std::move(muxers)),
      local_(PeerId::FromPublicKey(identity_.GetPublic())),
      static_key_(DHKeyPair::Generate()),
      payload_(MakePayload(identity_, static_key_.pub, muxers_)) {}

std::optional<DHKeyPair> Transport::takeSpareEphemeral() {
  std::lock_guard lock(spare_mu_);
  std::optional<DHKeyPair> spare;
  // Swapping empties the slot while the lock is held, so no two handshakes get the same key. A
  // plain move would leave the optional engaged.
  spare.swap(spare_ephemeral_);
  return spare;
}

void Transport::refillSpareEphemeral() {
  {
    std::lock_guard lock(spare_mu_);
    if (spare_ephemeral_) return;
  }
  // The key is made without the lock, so other handshakes don't wait for it. Another thread may
  // fill the slot meanwhile, hence the second check, and the surplus key is then dropped.
  DHKeyPair next = DHKeyPair::Generate();
  std::lock_guard lock(spare_mu_);
  if (!spare_ephemeral_) spare_ephemeral_ = std::move(next);
}

Task<std::shared_ptr<SecureConn>> Transport::SecureInbound(std::shared_ptr<RawConn> conn) {
  return secure(std::move(conn), false, PeerId());
}

Task<std::shared_ptr<SecureConn>> Transport::SecureOutbound(std::shared_ptr<RawConn> conn,
                                                            PeerId expected) {
  return secure(std::move(conn), true, std::move(expected));
}

Task<std::shared_ptr<SecureConn>> Transport::secure(std::shared_ptr<RawConn> conn, bool initiator,
                                                    PeerId expected) {
  HandshakeOptions options;
  options.initiator = initiator;
  options.identity = identity_;
  options.muxers = muxers_;
  options.expected_peer = std::move(expected);
  options.static_key = static_key_;
  // payload_ is signed over static_key_, so the two must be passed together; replacing one alone
  // would make peers reject the signature.
  options.payload = payload_;
  options.ephemeral = takeSpareEphemeral();
  Handshake hs(std::move(options));

  bool refilled = false;
  // The initiator goes write, read, write, and the responder read, write, read.
  while (!hs.Done()) {
    if (hs.MyTurn()) {
      auto msg = hs.WriteMessage();
      if (!msg) co_return HandshakeError(msg.error());
      auto w = co_await conn->Write(Frame(msg.value()));
      if (!w) co_return HandshakeError(wrap("write handshake message", w.error()));
      // Our ephemeral key has left; the peer now works on its answer for at least a key
      // agreement, time enough to make the next handshake's key.
      if (!refilled) {
        refillSpareEphemeral();
        refilled = true;
      }
    } else {
      auto msg = co_await ReadFrame(*conn);
      if (!msg) co_return HandshakeError(wrap("read handshake message", msg.error()));
      auto r = hs.ReadMessage(msg.value());
      if (!r) co_return HandshakeError(r.error());
    }
  }
  auto result = hs.Finish();
  if (!result) co_return HandshakeError(result.error());
  co_return std::make_shared<Conn>(std::move(conn), local_, std::move(result).value());
}

}  // namespace qov::libp2p::noise
