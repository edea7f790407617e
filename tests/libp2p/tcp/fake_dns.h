// A tiny DNS server on 127.0.0.1 for tests: answers A, AAAA and TXT questions from a table over
// UDP, NXDOMAIN for names it does not know. Never forwards anything anywhere.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::test {

class FakeDNS {
 public:
  static constexpr uint16_t kTypeA = 1, kTypeTXT = 16, kTypeAAAA = 28;

  explicit FakeDNS(boost::asio::io_context& ioc) : state_(std::make_shared<State>(ioc)) {
    namespace ip = boost::asio::ip;
    state_->socket.open(ip::udp::v4());
    state_->socket.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ioc, serve(state_), boost::asio::detached);
  }
  ~FakeDNS() {
    boost::system::error_code ec;
    state_->socket.close(ec);
  }

  // "127.0.0.1:PORT", for ResolverOptions::servers.
  std::string Server() const {
    return "127.0.0.1:" + std::to_string(state_->socket.local_endpoint().port());
  }

  void AddA(const std::string& name, const std::string& ip) {
    auto b = boost::asio::ip::make_address_v4(ip).to_bytes();
    add(name, kTypeA, std::string(b.begin(), b.end()));
  }
  void AddAAAA(const std::string& name, const std::string& ip) {
    auto b = boost::asio::ip::make_address_v6(ip).to_bytes();
    add(name, kTypeAAAA, std::string(b.begin(), b.end()));
  }
  // One TXT record made of the given strings (each at most 255 bytes).
  void AddTXT(const std::string& name, const std::vector<std::string>& strings) {
    std::string rdata;
    for (const auto& s : strings) {
      rdata.push_back(static_cast<char>(s.size()));
      rdata += s;
    }
    add(name, kTypeTXT, rdata);
  }

  // Questions received so far, as "name type".
  const std::vector<std::string>& questions() const { return state_->questions; }

 private:
  struct State {
    explicit State(boost::asio::io_context& ioc) : socket(ioc) {}
    boost::asio::ip::udp::socket socket;
    std::map<std::string, std::map<uint16_t, std::vector<std::string>>> records;
    std::vector<std::string> questions;
  };

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void add(const std::string& name, uint16_t type, std::string rdata) {
    state_->records[lower(name)][type].push_back(std::move(rdata));
  }

  static void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }

  // The answer to one query, or "" to ignore it.
  static std::string answer(State& st, const std::string& q) {
    if (q.size() < 12) return "";
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      size_t len = static_cast<uint8_t>(q[pos]);
      if (len > 63 || pos + 1 + len > q.size()) return "";
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, len);
      pos += 1 + len;
    }
    if (pos + 5 > q.size()) return "";
    pos++;  // the root label
    uint16_t type =
        static_cast<uint16_t>(static_cast<uint8_t>(q[pos]) << 8 | static_cast<uint8_t>(q[pos + 1]));
    pos += 4;
    st.questions.push_back(lower(name) + " " + std::to_string(type));

    auto it = st.records.find(lower(name));
    std::vector<std::string> rdatas;
    if (it != st.records.end() && it->second.count(type)) rdatas = it->second.at(type);
    uint16_t rcode = it == st.records.end() ? 3 : 0;  // NXDOMAIN for unknown names

    std::string out = q.substr(0, 2);  // the query's ID
    put16(out, static_cast<uint16_t>(0x8180 | rcode));
    put16(out, 1);
    put16(out, static_cast<uint16_t>(rdatas.size()));
    put16(out, 0);
    put16(out, 0);
    out += q.substr(12, pos - 12);  // the question
    for (const auto& rd : rdatas) {
      put16(out, 0xC00C);  // the name, pointing at the question's
      put16(out, type);
      put16(out, 1);  // IN
      put16(out, 0);
      put16(out, 60);  // TTL
      put16(out, static_cast<uint16_t>(rd.size()));
      out += rd;
    }
    return out;
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> st) {
    namespace asio = boost::asio;
    // Bounded: a test never sends more than a few hundred questions.
    for (int i = 0; i < 10000; i++) {
      char buf[1500];
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from,
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string reply = answer(*st, std::string(buf, n));
      if (reply.empty()) continue;
      auto [ec2, sent] = co_await st->socket.async_send_to(asio::buffer(reply), from,
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec2 == asio::error::operation_aborted || ec2 == asio::error::bad_descriptor) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace qov::test
