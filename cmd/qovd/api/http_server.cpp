// HTTP/1.1 for the API server on Beast: the listener, one task per connection, the bounds on
// headers, bodies, time and connections, and the refusal of requests a web page could send.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cmd/qovd/api/listener.h"
#include "cmd/qovd/api/server.h"
#include "pkg/util/log.h"

namespace qov::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long linger keeps reading after the last answer before the watchdog may close the socket.
constexpr std::chrono::milliseconds kLingerAfterClose{500};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A Host value ("name", "name:port", "[v6]", "[v6]:port") that names this machine the way
// only a local client would: an IP literal, localhost, or the configured API host.
bool HostAllowed(std::string_view h, std::string_view api_host) {
  if (h.empty()) return false;
  std::string_view name, rest;
  // Brackets mark an IPv6 literal: "[::1]:8080" splits into name "::1" and rest ":8080". Without
  // them the first colon starts the port.
  bool bracketed = h.front() == '[';
  if (bracketed) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(1, close - 1);
    rest = h.substr(close + 1);
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) != std::string_view::npos) {
      return false;  // a bare IPv6 address is not a valid Host
    }
    name = h.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (!rest.empty()) {
    // The rest must be a colon and one to five digits; ":65535" is six characters long.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (name.empty()) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(name), ec);
  if (!ec) return bracketed == addr.is_v6();
  if (bracketed) return false;
  if (EqualFold(name, "localhost")) return true;
  return !api_host.empty() && EqualFold(name, api_host);
}

}  // namespace

// Gives the text of the 403 answer, or nothing when the request may go on. A request without a
// Host passes this check unless it carries an Origin, which then has nothing to match.
std::optional<std::string> RefuseReason(const std::optional<std::string_view>& host,
                                        const std::optional<std::string_view>& origin,
                                        std::string_view api_host) {
  if (host && !HostAllowed(*host, api_host)) {
    return "forbidden: the Host header must be an IP address, localhost or the API host";
  }
  if (origin) {
    // Only the API's own origin, the one the request is addressed to.
    if (!host || !EqualFold(*origin, "http://" + std::string(*host))) {
      return "forbidden: cross-origin requests are refused";
    }
  }
  return std::nullopt;
}

// One connection: its socket, its read buffer and the time by which the current step (reading a
// request, writing an answer, waiting for the next request) must be done. A watchdog closes the
// socket once the deadline has passed; moving the deadline is a plain assignment.
struct Conn {
  using Clock = std::chrono::steady_clock;
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  void Expire(Clock::duration d) { deadline = Clock::now() + d; }
  // Used while a handler runs, so that the watchdog does not cut off a slow operation.
  void NoDeadline() { deadline = Clock::time_point::max(); }

  tcp::socket sock;
  // Outlives each request, since a read may also bring in the start of the next one.
  beast::flat_buffer buf;
  Clock::time_point deadline = Clock::time_point::max();
};

// Owns the acceptor and counts the open connections. Run opens the port and runs acceptLoop, which
// starts a session per connection; each session runs serveConn beside a watchdog. Cancelling life_
// ends all of them, and it is also the parent of the contexts given to requests.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<APIServer> server, asio::any_io_executor ex)
      : server_(server), ex_(ex), limits_(server->limits()), slot_(ex) {
    // The watchdog's polling step, a quarter of the shortest bound and at most a second, so a
    // deadline is overrun by little. With request_read at 2 s and the other bounds longer, it is
    // 500 ms.
    tick_ = std::min({std::chrono::milliseconds(1000), limits_.request_read / 4, limits_.idle / 4,
                      limits_.response_write / 4});
    // Keeps very small limits from turning the watchdog into a busy loop.
    tick_ = std::max(tick_, std::chrono::milliseconds(10));
  }

  asio::awaitable<void> Run(std::shared_ptr<APIServer> server, std::string host, int64_t port);
  // May come before Run has opened the port; Run then finds life_ done and does not publish the
  // acceptor.
  void Close() {
    life_.Cancel();
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  asio::awaitable<void> acceptLoop(std::shared_ptr<APIServer> server);
  asio::awaitable<void> session(std::shared_ptr<APIServer> server, tcp::socket sock);
  asio::awaitable<void> serveConn(std::shared_ptr<APIServer> server, Conn& c);
  asio::awaitable<void> watchdog(Conn& c);
  // Reads one request; nothing when the connection is to end (answered or not).
  asio::awaitable<std::optional<Request>> readRequest(Conn& c, Parser& parser, bool first);
  asio::awaitable<Response> serve(std::shared_ptr<APIServer> server, Request req, Conn& c);
  static asio::awaitable<void> watchClient(tcp::socket& sock, Context ctx);
  // Writes the answer; false when the connection is to end.
  asio::awaitable<bool> write(Conn& c, Response r, unsigned version, bool keep_alive, bool head);
  // Half-closes and reads what the client still sends for a moment: closing a socket with
  // unread input resets the connection, and the client could lose the answer.
  asio::awaitable<void> linger(Conn& c);
  // Writes a plain-text refusal and ends the connection.
  asio::awaitable<void> refuse(Conn& c, int status, std::string_view text, unsigned version) {
    auto r = plainText(status, text);
    r.close = true;
    // Passing false for keep_alive makes write half-close and linger, so the client can still read
    // the refusal.
    co_await write(c, std::move(r), version, false, false);
  }

  // Weak, so that the listener object alone does not keep the server alive. The running coroutines
  // hold strong pointers of their own.
  std::weak_ptr<APIServer> server_;
  asio::any_io_executor ex_;
  Limits limits_;
  std::chrono::milliseconds tick_;
  Context life_ = Context::WithCancel(Context::Background());
  // Empty until Run has the socket listening.
  std::optional<tcp::acceptor> acceptor_;
  // Raised in acceptLoop before a session starts and lowered in that session's completion handler.
  size_t active_ = 0;
  asio::steady_timer slot_;  // wakes the accept loop when a connection ends
};

// Opens the port step by step, logging and returning at the first failure, then serves until
// Close. bound_port_ is nonzero only while the accept loop runs.
asio::awaitable<void> Listener::Run(std::shared_ptr<APIServer> server, std::string host,
                                    int64_t port) {
  std::string addr = host + ":" + std::to_string(port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    Log("⚠️ API server error: listen tcp {}: {}: {}", addr, op, ec.message());
  };
  if (port < 0 || port > 65535) {
    Log("⚠️ API server error: listen tcp {}: invalid port", addr);
    co_return;
  }
  tcp::endpoint ep;
  boost::system::error_code ec;
  if (host.empty()) {
    // An empty host listens on every IPv4 address.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(ex_);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable));
    if (rec || results.empty()) {
      fail("lookup " + host, rec ? rec : asio::error::host_not_found);
      co_return;
    }
    // Only the first resolved address is used, even if the name has several.
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acc(ex_);
  if (acc.open(ep.protocol(), ec); ec) co_return fail("socket", ec);
  // Lets a restarted node bind again while connections of its predecessor are still in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) co_return fail("bind", ec);
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) co_return fail("listen", ec);
  // Close may have been called while the name was being resolved, when there was no acceptor for
  // it to close.
  if (life_.Done()) co_return;
  // Read back from the socket because port 0 lets the system choose one.
  server->bound_port_ = acc.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acc));
  co_await (acceptLoop(server) || life_.Wait());
  server->bound_port_ = 0;
}

asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<APIServer> server) {
  for (;;) {
    // At the limit nothing is accepted, and further clients wait in the system's backlog. The
    // count is tested again after each wake-up.
    while (active_ >= limits_.max_connections) {
      // The timer never runs out by itself; the cancel in a session's completion handler is what
      // wakes the loop.
      slot_.expires_at(asio::steady_timer::time_point::max());
      co_await slot_.async_wait(as_tuple(use_awaitable));
    }
    auto [ec, sock] = co_await acceptor_->async_accept(as_tuple(use_awaitable));
    if (ec) {
      // Close has closed the acceptor, or this coroutine was cancelled: the loop is over.
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors or a connection reset before it was accepted: try again shortly.
      asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    active_++;
    auto self = shared_from_this();
    // Racing the session against life_ lets Close end open connections too. The handler runs
    // whether the session returned or threw, so the count always comes down, and its copy of self
    // keeps the listener alive until then.
    asio::co_spawn(ex_, session(server, std::move(sock)) || life_.Wait(),
                   [self](std::exception_ptr e, auto&&...) {
                     self->active_--;
                     self->slot_.cancel();
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         Log("⚠️ API connection failed: {}", ex.what());
                       }
                     }
                   });
  }
}

// Polls the deadline instead of arming a timer for it, which is why a step can move the deadline
// without waking anything.
asio::awaitable<void> Listener::watchdog(Conn& c) {
  asio::steady_timer t(ex_);
  for (;;) {
    t.expires_after(tick_);
    auto [ec] = co_await t.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    if (Conn::Clock::now() >= c.deadline) {
      boost::system::error_code ignored;
      // Closing the socket makes the connection's pending read or write finish with an error, and
      // serveConn then ends by its normal path.
      c.sock.shutdown(tcp::socket::shutdown_both, ignored);
      c.sock.close(ignored);
      co_return;
    }
  }
}

// Works in stages: idle wait, header, Host and Origin checks, 100-continue, body, target. The
// checks come before the body so that a refused request costs no body memory.
asio::awaitable<std::optional<Request>> Listener::readRequest(Conn& c, Parser& parser, bool first) {
  // Bytes already in the buffer belong to a pipelined request and need no wait. The first request
  // gets no idle period: its request_read time starts at once.
  if (!first && c.buf.size() == 0) {
    // Idle between requests: the next one's first bytes, or the end of the connection.
    c.Expire(limits_.idle);
    auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(4096), as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    c.buf.commit(n);
  }
  // One deadline covers the header and the body together, so a client cannot extend it by sending
  // slowly.
  c.Expire(limits_.request_read);
  parser.header_limit(static_cast<uint32_t>(limits_.max_header_bytes));
  parser.body_limit(limits_.max_body_bytes);
  auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, parser, as_tuple(use_awaitable));
  // If the header was not completed there is no version to echo, and the answer uses HTTP/1.1,
  // written 11.
  const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
  if (ec == http::error::header_limit) {
    co_await refuse(c, 431, "request header fields too large", version);
    co_return std::nullopt;
  }
  // A Content-Length above the limit already shows up here, before any body is read. A chunked
  // body has no declared length and is caught in the body read below.
  if (ec == http::error::body_limit) {
    co_await refuse(c, 413, "request body too large", version);
    co_return std::nullopt;
  }
  if (ec) {
    // The client went away, stopped mid-request or was too slow: nobody to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_target).category()) {
      co_return std::nullopt;
    }
    co_await refuse(c, 400, "bad request", version);
    co_return std::nullopt;
  }

  const auto& h = parser.get();
  std::optional<std::string_view> host, origin;
  // With two Host headers it would be unclear which one the check below applies to.
  if (h.count(http::field::host) > 1) {
    co_await refuse(c, 400, "bad request: too many Host headers", version);
    co_return std::nullopt;
  }
  if (auto it = h.find(http::field::host); it != h.end()) host = it->value();
  if (auto it = h.find(http::field::origin); it != h.end()) origin = it->value();
  auto server = server_.lock();
  if (!server) co_return std::nullopt;
  if (auto why = RefuseReason(host, origin, server->apiHost())) {
    co_await refuse(c, 403, *why, version);
    co_return std::nullopt;
  }

  if (auto it = h.find(http::field::expect);
      it != h.end() && EqualFold(it->value(), "100-continue")) {
    http::response<http::empty_body> cont(http::status::continue_, version);
    auto [wec, wn] = co_await http::async_write(c.sock, cont, as_tuple(use_awaitable));
    if (wec) co_return std::nullopt;
  }
  auto [bec, bn] = co_await http::async_read(c.sock, c.buf, parser, as_tuple(use_awaitable));
  if (bec == http::error::body_limit) {
    co_await refuse(c, 413, "request body too large", version);
    co_return std::nullopt;
  }
  if (bec) co_return std::nullopt;
  // The request is complete; the handler's own running time is not bounded by the watchdog.
  c.NoDeadline();

  Request req;
  const auto& m = parser.get();
  req.method = std::string(m.method_string());
  std::string_view target = m.target();
  // A target is either a path such as "/a?b=1" or a full URI as sent to a proxy. Anything else,
  // such as "*", fails to parse and gets a 400.
  auto u = !target.empty() && target.front() == '/' ? urls::parse_origin_form(target)
                                                    : urls::parse_absolute_uri(target);
  if (!u) {
    co_await refuse(c, 400, "bad request: invalid request target", version);
    co_return std::nullopt;
  }
  req.path = u->path();
  if (req.path.empty()) req.path = "/";
  for (auto p : u->params(urls::encoding_opts(true))) {
    req.query.emplace_back(std::string(p.key), std::string(p.value));
  }
  // Only the body is moved out. serveConn still reads the version and keep-alive setting from the
  // parser afterwards.
  req.body = std::move(parser.get().body());
  co_return req;
}

// Runs beside a handler and cancels ctx if the client disconnects. It must not return on its own,
// because the || in serve would take that as the winner and cancel the handler.
asio::awaitable<void> Listener::watchClient(tcp::socket& sock, Context ctx) {
  auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;
  if (!ec) {
    // Readable: either the client's next request (leave it for later) or the end of the
    // connection, which ends the request's context.
    char c;
    boost::system::error_code pec;
    // Peeking leaves the byte in the socket for the next readRequest. Zero bytes means the client
    // has closed its sending side.
    size_t n = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
    if (pec || n == 0) ctx.Cancel();
  } else {
    ctx.Cancel();
  }
  // Parks here until the handler finishes and || cancels this wait.
  asio::steady_timer forever(sock.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(as_tuple(use_awaitable));
}

asio::awaitable<Response> Listener::serve(std::shared_ptr<APIServer> server, Request req, Conn& c) {
  // Exceptions have to be caught inside the raced coroutine. The || operator waits for one
  // success, so a throwing handler would leave it waiting on watchClient, which does not finish by
  // itself.
  auto guarded = [](std::shared_ptr<APIServer> server, Request req) -> asio::awaitable<Response> {
    try {
      co_return co_await server->Serve(std::move(req));
    } catch (const std::exception& e) {
      Log("⚠️ API handler failed: {}", e.what());
    }
    co_return plainText(500, "internal server error");
  };
  // Only handlers that wait on other nodes get a context of their own that ends when the
  // client goes away; with the next request already buffered the client is evidently there.
  const Route* route = APIServer::FindRoute(req.path);
  if (!route || !route->waits || c.buf.size() > 0) {
    // No watcher is running, so the request's context ends only when the listener closes.
    req.ctx = life_;
    try {
      co_return co_await server->Serve(std::move(req));
    } catch (const std::exception& e) {
      Log("⚠️ API handler failed: {}", e.what());
    }
    co_return plainText(500, "internal server error");
  }
  // A child of life_, so either the client's departure or Close ends it.
  Context ctx = Context::WithCancel(life_);
  req.ctx = ctx;
  auto r = co_await (guarded(server, std::move(req)) || watchClient(c.sock, ctx));
  // Releases whatever may still be waiting on the context once the answer is there.
  ctx.Cancel();
  // Index 0 is the handler's answer; the other alternative means the watcher ended first.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return plainText(500, "internal server error");
}

asio::awaitable<bool> Listener::write(Conn& c, Response r, unsigned version, bool keep_alive,
                                      bool head) {
  http::response<http::string_body> res(static_cast<http::status>(r.status), version);
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (r.nosniff) res.set("X-Content-Type-Options", "nosniff");
  if (!r.allow.empty()) res.set(http::field::allow, r.allow);
  res.keep_alive(keep_alive);
  // A HEAD answer states the length the body would have had but sends none of it.
  if (head) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  c.Expire(limits_.response_write);
  auto [ec, n] = co_await http::async_write(c.sock, res, as_tuple(use_awaitable));
  // Stops the write deadline from running on into the next step; linger or readRequest sets its
  // own.
  c.NoDeadline();
  if (ec) co_return false;
  if (!keep_alive) {
    co_await linger(c);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Listener::linger(Conn& c) {
  boost::system::error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  // The loop below keeps no time. It ends when the client closes or when the watchdog closes the
  // socket shortly after this deadline.
  c.Expire(kLingerAfterClose);
  std::vector<char> sink(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (ec) break;
  }
}

// Handles requests strictly one after another, so answers leave in the order the requests came.
asio::awaitable<void> Listener::serveConn(std::shared_ptr<APIServer> server, Conn& c) {
  for (bool first = true;; first = false) {
    // A Beast parser reads a single message, so each round needs a new one. Bytes read ahead stay
    // in the connection's buffer.
    Parser parser;
    auto req = co_await readRequest(c, parser, first);
    if (!req) co_return;
    const unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    bool head = req->method == "HEAD";
    Response res = co_await serve(server, std::move(*req), c);
    // Either side can end the connection: the client through its version and Connection header,
    // the handler through close.
    keep_alive = keep_alive && !res.close;
    if (!co_await write(c, std::move(res), version, keep_alive, head)) co_return;
  }
}

asio::awaitable<void> Listener::session(std::shared_ptr<APIServer> server, tcp::socket sock) {
  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so small answers are not held back.
  sock.set_option(tcp::no_delay(true), ec);
  Conn c(std::move(sock));
  // The connection lives in this frame and both coroutines refer to it. The || returns only when
  // both have ended, so neither outlives it.
  co_await (serveConn(server, c) || watchdog(c));
}

// Returns before the port is open, as Run is only spawned here. The completion handler's copy of
// the pointer keeps the listener alive until Run ends, even if the caller drops its own.
std::shared_ptr<Listener> StartListener(std::shared_ptr<APIServer> server, std::string host,
                                        int64_t port) {
  auto ex = server->executor();
  auto l = std::make_shared<Listener>(server, ex);
  asio::co_spawn(ex, l->Run(server, std::move(host), port), [l](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Log("⚠️ API server error: {}", ex.what());
    }
  });
  return l;
}

// Lets callers close a listener whose class they see only as a forward declaration.
void CloseListener(Listener& l) { l.Close(); }

}  // namespace qov::api
