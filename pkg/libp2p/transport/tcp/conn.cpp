/*
 * Wraps a connected socket as a byte stream whose operations turn Asio error codes into the
 * library's error kinds. Small reads pass through a read-ahead buffer, larger ones go directly to
 * the caller once it is drained. Close sets a flag that makes later operations fail at once and
 * decides how aborted ones are reported.
 */
#include "pkg/libp2p/transport/tcp/conn.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pkg/libp2p/transport/tcp/addr.h"

namespace qov::libp2p::tcp {

std::string SocketErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The addresses are captured now because a closed socket can no longer report them. One that
// cannot be read stays empty, and a failure to set the option is ignored.
Conn::Conn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = FromEndpoint(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FromEndpoint(remote);
}

Conn::~Conn() { Close(); }

Error Conn::socketError(const char* op, const boost::system::error_code& ec) const {
  // Close aborts outstanding operations, so closed_ is tested first: an abort after Close reads as
  // closed, an abort without it as canceled.
  if (closed_ || ec == asio::error::operation_aborted) {
    return closed_ ? ClosedError() : Error(std::string(op) + ": canceled", ErrorKind::kCanceled);
  }
  if (ec == asio::error::eof) return EofError();
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return Error(std::string(op) + ": " + SocketErrorText(ec), ErrorKind::kStreamReset);
  }
  return Error(std::string(op) + ": " + SocketErrorText(ec), ErrorKind::kIo);
}

Task<size_t> Conn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return ClosedError();
  // Zero bytes here does not mean end of stream, which arrives as EofError.
  if (buf.empty()) co_return size_t{0};
  // With the buffer empty, a 2-byte read asks the socket for up to 512. If 100 arrive, 2 are
  // returned and 98 stay for the next calls.
  if (ahead_begin_ == ahead_end_ && buf.size() < ahead_.size()) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(ahead_.data(), ahead_.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return socketError("read", ec);
    ahead_begin_ = 0;
    ahead_end_ = n;
  }
  // Buffered bytes are older than those in the socket, so they go first, even for a large read:
  // with 98 left, a 1000-byte read returns 98.
  if (ahead_begin_ < ahead_end_) {
    size_t n = std::min(buf.size(), ahead_end_ - ahead_begin_);
    std::memcpy(buf.data(), ahead_.data() + ahead_begin_, n);
    ahead_begin_ += n;
    co_return n;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return socketError("read", ec);
  co_return n;
}

Task<void> Conn::Write(BytesView data) {
  if (closed_) co_return ClosedError();
  // async_write continues until all data is sent or an error occurs, so n needs no check.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return socketError("write", ec);
  co_return Ok();
}

Task<void> Conn::CloseWrite() {
  if (closed_) co_return ClosedError();
  boost::system::error_code ec;
  // Only sending ends; ReadSome keeps working until the peer closes its side.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return socketError("close write", ec);
  co_return Ok();
}

void Conn::Close() {
  // Makes repeated calls harmless, including the destructor's after an explicit Close.
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace qov::libp2p::tcp
