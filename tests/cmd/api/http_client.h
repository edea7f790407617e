// A small HTTP/1.1 client on Beast for the API tests: one connection, requests with any method,
// target, headers and body, raw bytes for requests Beast would not write, and reads with a time
// limit. Blocking; runs its own io_context.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

namespace qov::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  // The body as JSON, keys in document order; discarded (is_discarded) when it is not JSON.
  nlohmann::ordered_json JSON() const {
    return nlohmann::ordered_json::parse(body, nullptr, false);
  }
};

class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static constexpr auto kWait = std::chrono::seconds(20);

  explicit HttpClient(uint16_t port) : port_(port), sock_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code ec;
    sock_.connect(ep, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // Sends one request; the Host header is 127.0.0.1:<port> unless headers give one (an empty
  // value leaves it out).
  void Send(const std::string& method, const std::string& target, const std::string& body = "",
            Headers headers = {}, bool with_body_length = true) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool host_given = false;
    for (auto& [k, v] : headers) {
      if (k == "Host") {
        host_given = true;
        if (v.empty()) continue;
      }
      req.set(k, v);
    }
    if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.body() = body;
    if (with_body_length) req.prepare_payload();
    boost::system::error_code ec;
    http::write(sock_, req, ec);
  }
  void SendRaw(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
  }

  // The next answer, or nothing when the connection ends or nothing comes within the limit.
  // head: the answer to a HEAD request, which has no body whatever its Content-Length says.
  std::optional<HttpAnswer> Read(std::chrono::milliseconds limit = kWait, bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    boost::system::error_code ec = boost::asio::error::would_block;
    http::async_read(sock_, buf_, parser, [&](boost::system::error_code e, size_t) { ec = e; });
    io_.restart();
    io_.run_for(limit);
    if (ec == boost::asio::error::would_block) {
      sock_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    HttpAnswer a;
    auto res = parser.release();
    a.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = std::string(f.value());
    }
    a.body = std::move(res.body());
    return a;
  }

  // True when the server ends the connection within the limit (data it sends first is read).
  bool WaitClosed(std::chrono::milliseconds limit = kWait) {
    char b[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      boost::system::error_code ec = boost::asio::error::would_block;
      sock_.async_read_some(boost::asio::buffer(b),
                            [&](boost::system::error_code e, size_t) { ec = e; });
      io_.restart();
      io_.run_until(until);
      if (ec == boost::asio::error::would_block) {
        sock_.cancel();
        io_.restart();
        io_.run();
        return false;
      }
      if (ec) return true;
    }
  }

  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& body = "",
                Headers headers = {}) {
    Send(method, target, body, std::move(headers));
    auto a = Read();
    return a ? *a : HttpAnswer{};
  }

  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  bool connected_ = false;
};

// One request on a connection of its own.
inline HttpAnswer Http(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", HttpClient::Headers headers = {}) {
  HttpClient c(port);
  return c.Do(method, target, body, std::move(headers));
}

}  // namespace qov::test
