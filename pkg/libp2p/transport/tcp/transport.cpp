/*
 * Opens, accepts and resolves TCP connections for libp2p. The public dial methods differ only in
 * their source-port policy; all go through dial, which puts one timeout around dialResolved, and
 * that resolves the address and tries the results one after another. Listen records each bound
 * socket as a ListenPort shared by the listener and the transport's list. Closing the listener
 * clears the record's open flag, and the next dial that looks for a listening port drops the
 * record.
 */
#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/transport/tcp/addr.h"
#include "pkg/libp2p/transport/tcp/conn.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/context.h"

namespace qov::libp2p::tcp {

// Shared by a TcpListener and Transport::listen_ports_, so the transport learns of a close without
// holding the listener, which its owner may destroy first.
struct ListenPort {
  asio::ip::tcp::endpoint ep;  // as bound: the listening address and its real port
  bool open = true;
};

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

class TcpListener final : public Listener {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, Multiaddr addr, std::shared_ptr<ListenPort> port)
      : acceptor_(std::move(acceptor)), addr_(std::move(addr)), port_(std::move(port)) {}
  ~TcpListener() override { Close(); }

  Task<std::shared_ptr<RawConn>> Accept() override {
    if (closed_) co_return ClosedError();
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked again after the wait: Close completes a pending accept with operation_aborted, and
    // the caller should then get ClosedError. An abort while the listener is still open means the
    // wait itself was cancelled.
    if (closed_) co_return ClosedError();
    if (ec == asio::error::operation_aborted) {
      co_return Error("accept: canceled", ErrorKind::kCanceled);
    }
    if (ec) co_return Error("accept: " + SocketErrorText(ec), ErrorKind::kIo);
    co_return std::make_shared<Conn>(std::move(socket));
  }

  Multiaddr Addr() const override { return addr_; }

  void Close() override {
    // The destructor calls Close too, so after an explicit Close this runs twice.
    if (closed_) return;
    closed_ = true;
    port_->open = false;
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  Multiaddr addr_;
  std::shared_ptr<ListenPort> port_;
  bool closed_ = false;
};

// A socket bound to one of our listening ports, for connecting to target: one on the
// unspecified address, or on an address of the same kind (loopback or not) as target's.
std::optional<asio::ip::tcp::socket> SocketFromListenPort(
    asio::any_io_executor ex, std::vector<std::shared_ptr<ListenPort>>& ports,
    const asio::ip::tcp::endpoint& target) {
  std::erase_if(ports, [](const auto& p) { return !p->open; });
  for (const auto& p : ports) {
    const auto& ip = p->ep.address();
    if (ip.is_v4() != target.address().is_v4()) continue;
    // A loopback listener does not fit a public target, nor the reverse; one on the unspecified
    // address fits both. With one listener on loopback and one on the unspecified address, a
    // public target skips the first and takes the second.
    if (!ip.is_unspecified() && ip.is_loopback() != target.address().is_loopback()) continue;
    asio::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(p->ep.protocol(), ec);
    if (ec) continue;
    // Binding to a port that is already listening needs the same reuse options here as Listen sets
    // on the acceptor. Errors from setting them are overwritten by bind, whose result decides.
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.set_option(ReusePort(true), ec);
    if (ip.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    socket.bind(p->ep, ec);
    // A failed bind moves on to the next listening port. When none is left, the caller gets
    // nullopt and picks between a fresh port and an error.
    if (ec) continue;
    return socket;
  }
  return std::nullopt;
}

}  // namespace

Transport::Transport(asio::any_io_executor ex, Config config)
    : ex_(std::move(ex)), config_(std::move(config)) {}

Transport::~Transport() = default;

bool Transport::CanDial(const Multiaddr& addr) const { return Classify(addr) != AddrKind::kOther; }

Result<std::shared_ptr<Resolver>> Transport::resolver() {
  // Made at the first DNS lookup and kept in config_ for later ones. A failed creation stores
  // nothing, so the next lookup tries again.
  if (!config_.resolver) {
    QOV_TRY(auto r, NewCaresResolver(ex_, config_.dns));
    config_.resolver = std::move(r);
  }
  return config_.resolver;
}

Task<std::vector<Multiaddr>> Transport::Resolve(const Multiaddr& addr) { return resolve(addr); }

Task<std::vector<Multiaddr>> Transport::resolve(Multiaddr addr) {
  AddrKind kind = Classify(addr);
  if (kind == AddrKind::kOther) {
    co_return Error("can't dial " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  // An IP address is its own only result, so plain IP dials never create a resolver.
  if (kind == AddrKind::kIP) co_return std::vector<Multiaddr>{addr};
  QOV_CO_TRY(auto r, resolver());
  co_return co_await ResolveAddr(std::move(r), std::move(addr), config_.resolve);
}

Task<std::shared_ptr<RawConn>> Transport::Dial(const Multiaddr& addr) {
  return dial(addr, config_.dial_from_listen_port ? Source::kPreferListenPort : Source::kAny);
}

Task<std::shared_ptr<RawConn>> Transport::DialFromListenPort(const Multiaddr& addr) {
  return dial(addr, Source::kListenPort);
}

Task<std::shared_ptr<RawConn>> Transport::DialFromFreshPort(const Multiaddr& addr) {
  return dial(addr, Source::kAny);
}

Task<std::shared_ptr<RawConn>> Transport::dial(Multiaddr addr, Source source) {
  // kListenPort accepts only IP addresses, so dialResolved has a single target in that mode.
  if (!CanDial(addr) || (source == Source::kListenPort && Classify(addr) != AddrKind::kIP)) {
    co_return Error("can't dial " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  auto ctx = Context::WithTimeout(Context::Background(), config_.dial_timeout);
  auto r = co_await RunWithContext(ctx, dialResolved(addr, source));
  if (!r) co_return wrap("dial " + addr.ToString(), std::move(r).error());
  co_return std::move(r).value();
}

Task<std::shared_ptr<RawConn>> Transport::dialResolved(Multiaddr addr, Source source) {
  QOV_CO_TRY(auto targets, co_await resolve(addr));
  std::optional<Error> last;
  for (const auto& target : targets) {
    auto ep = ToEndpoint(target);
    // Results that do not convert to an endpoint are passed over without setting last.
    if (!ep) continue;
    std::optional<asio::ip::tcp::socket> bound;
    // In kPreferListenPort mode an empty result is no error: the dial goes on from a fresh port
    // below.
    if (source != Source::kAny) bound = SocketFromListenPort(ex_, listen_ports_, ep.value());
    if (!bound && source == Source::kListenPort) {
      co_return Error("no listening port to dial from", ErrorKind::kNotSupported);
    }
    boost::system::error_code ec;
    if (bound) {
      std::tie(ec) =
          co_await bound->async_connect(ep.value(), asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return std::make_shared<Conn>(std::move(*bound));
      // The same two addresses and ports are in use already (a connection the peer opened
      // from its listening port to ours): an ordinary dial takes a fresh port instead.
      bool taken = ec.value() == EADDRNOTAVAIL || ec == asio::error::address_in_use;
      // Clearing bound sends this target to the second attempt below. After other failures, such
      // as a refused connection, bound stays set and a fresh port is not tried; in kListenPort
      // mode it stays set whatever the error.
      if (source == Source::kPreferListenPort && taken) bound.reset();
    }
    if (!bound) {
      asio::ip::tcp::socket socket(ex_);
      std::tie(ec) = co_await socket.async_connect(ep.value(), asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return std::make_shared<Conn>(std::move(socket));
    }
    // A cancelled connect ends the whole dial; without this the loop would go on to the next
    // address.
    if (ec == asio::error::operation_aborted) co_return Error("canceled", ErrorKind::kCanceled);
    Error err(SocketErrorText(ec), ErrorKind::kIo);
    // With several targets the error names the one that failed. With one, dial's own prefix is
    // enough, though for a DNS name it shows the name and not the IP.
    last = targets.size() == 1 ? err : wrap(target.ToString(), err);
  }
  if (last) co_return std::move(*last);
  // Reached when resolution gave no addresses, or none that converts to an endpoint.
  co_return Error("no tcp addresses", ErrorKind::kNotFound);
}

Result<std::unique_ptr<Listener>> Transport::Listen(const Multiaddr& addr) {
  auto ep = ToEndpoint(addr);
  if (!ep || addr.TrailingPeerId()) {
    return Error("can't listen on " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  auto fail = [&](const char* op, const boost::system::error_code& ec) {
    return Error("listen " + addr.ToString() + ": " + op + ": " + SocketErrorText(ec),
                 ErrorKind::kIo);
  };
  boost::system::error_code ec;
  if (ep.value().port() != 0) {
    // SO_REUSEPORT would let us share a port another process listens on; a plain bind first
    // finds out whether someone does.
    asio::ip::tcp::acceptor probe(ex_);
    // The probe never listens and closes at the end of this block, which frees the port for the
    // real bind below. It must not set ReusePort, or it could share the port and find nothing.
    probe.open(ep.value().protocol(), ec);
    if (ec) return fail("open", ec);
    probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.value().address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
    probe.bind(ep.value(), ec);
    if (ec) return fail("bind", ec);
  }
  asio::ip::tcp::acceptor acceptor(ex_);
  acceptor.open(ep.value().protocol(), ec);
  if (ec) return fail("open", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.set_option(ReusePort(true), ec);
  if (ep.value().address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(ep.value(), ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Read back because a request for port 0 gets its real port only at bind. Both the ListenPort
  // and the listener's address use this value.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail("local address", ec);
  auto port = std::make_shared<ListenPort>(ListenPort{bound});
  // Added only once the socket listens, so a failed Listen leaves no port behind for dials to use.
  listen_ports_.push_back(port);
  return std::unique_ptr<Listener>(
      std::make_unique<TcpListener>(std::move(acceptor), FromEndpoint(bound), std::move(port)));
}

}  // namespace qov::libp2p::tcp
