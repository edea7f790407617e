// A relayed connection: the hop stream (dialer) or stop stream (listener) that the relay joins
// to the other side, seen as a transport connection. Under a relay limit it is limited: it
// ends when the duration runs out, and a write that would pass the data limit closes it
// instead of going out (the relay would cut the circuit there anyway).
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/core/stream.h"
#include "pkg/libp2p/relay/relay.h"

namespace qov::libp2p::relay {

class CircuitConn final : public RawConn, public std::enable_shared_from_this<CircuitConn> {
 public:
  // named: the peer the relay said is at the other end (inbound), checked after the handshake.
  static std::shared_ptr<CircuitConn> New(asio::any_io_executor ex, std::shared_ptr<Stream> s,
                                          Multiaddr local, Multiaddr remote,
                                          std::optional<Limit> limit,
                                          std::optional<PeerId> named = std::nullopt);
  CircuitConn(asio::any_io_executor ex, std::shared_ptr<Stream> s, Multiaddr local,
              Multiaddr remote, std::optional<Limit> limit, std::optional<PeerId> named);
  ~CircuitConn() override;

  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(BytesView data) override;
  Task<void> CloseWrite() override { return s_->CloseWrite(); }
  size_t Buffered() const override { return s_->Buffered(); }
  void Close() override;

  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }
  bool Limited() const override { return limit_.has_value(); }
  std::optional<PeerId> NamedPeer() const override { return named_; }

  const std::optional<Limit>& GetLimit() const { return limit_; }
  bool IsClosed() const { return closed_; }
  uint64_t BytesWritten() const { return written_; }
  uint64_t BytesRead() const { return read_; }
  // Returns once the connection is closed (the stop handler holds its stream until then).
  asio::awaitable<void> WaitClosed();

 private:
  void startTimer();

  std::shared_ptr<Stream> s_;
  Multiaddr local_, remote_;
  std::optional<Limit> limit_;
  std::optional<PeerId> named_;
  asio::steady_timer expiry_;
  asio::steady_timer closed_signal_;
  uint64_t written_ = 0;
  uint64_t read_ = 0;
  bool closed_ = false;
};

}  // namespace qov::libp2p::relay
