// A TCP connection as a RawConn. Runs on its socket's executor; one ReadSome and one Write may
// be outstanding at a time; Close cancels both.
#pragma once

#include <array>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "pkg/libp2p/core/connection.h"

namespace qov::libp2p::tcp {

class Conn final : public RawConn {
 public:
  // Takes a connected socket; sets TCP_NODELAY.
  explicit Conn(asio::ip::tcp::socket socket);
  ~Conn() override;

  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(BytesView data) override;
  // Shuts down the sending side: the peer reads end of stream.
  Task<void> CloseWrite() override;
  void Close() override;
  size_t Buffered() const override { return ahead_end_ - ahead_begin_; }

  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

 private:
  Error socketError(const char* op, const boost::system::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  Multiaddr local_, remote_;
  bool closed_ = false;
  // Reads smaller than this buffer fill it and are served from it: negotiation and handshakes
  // read a length and then a message, and their messages come in one segment, so this saves a
  // system call per message. Larger reads go straight to the caller once it is empty.
  std::array<uint8_t, 512> ahead_;
  size_t ahead_begin_ = 0, ahead_end_ = 0;
};

// "connection refused", "connection reset by peer": the system's message in lower case.
std::string SocketErrorText(const boost::system::error_code& ec);

}  // namespace qov::libp2p::tcp
