// The API server through a real socket: the route table, the conventions every endpoint
// shares, the node and direct-message endpoints, the refusal of browser-borne requests and the
// bounds on connections, headers, bodies and time.
#include <regex>
#include <set>

#include "pkg/util/log.h"
#include "tests/cmd/api/api_fixture.h"
#include "tests/cmd/api/fakes.h"

namespace qov::test {
namespace {

using nlohmann::ordered_json;

// Exercises a running API server over loopback sockets and holds its answers against the route
// table. Keys lists an object's keys in document order, so comparing with it pins the order of the
// fields as well as their names. Most tests start a node, send requests through Http or an
// HttpClient of their own, and compare status, headers and body. Two tests loop over
// APIServer::Routes() and derive what to expect from each entry, while another pins the table
// itself. The tests of limits start their node with small bounds so that they are reached quickly.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}
using Keys_t = std::vector<std::string>;

class APIServerTest : public APITest {};

TEST_F(APIServerTest, RouteTableIsExactlyTheAPI) {
  // Path, POST only.
  const std::vector<std::pair<std::string, bool>> want = {
      {"/api/v1/status", false},          {"/api/v1/health", false},
      {"/api/v1/identity", false},        {"/api/v1/peers", false},
      {"/api/v1/topics", false},          {"/api/v1/message/send", true},
      {"/api/v1/connect", true},          {"/api/v1/ack/status", false},
      {"/api/v1/openapi.json", false},    {"/api/v1/dht/resolve", false},
      {"/api/v1/dht/register", false},    {"/api/v1/gossip/announce", false},
      {"/api/v1/gossip/stats", false},    {"/api/v1/gossip/cached-peers", false},
      {"/api/v1/mailbox/stats", false},   {"/api/v1/mailbox/pull", true},
      {"/api/v1/mailbox/deliver", true},  {"/api/v1/group/create", true},
      {"/api/v1/group/list", false},      {"/api/v1/group/info", false},
      {"/api/v1/group/join", true},       {"/api/v1/group/leave", true},
      {"/api/v1/group/send", true},       {"/api/v1/a2a/card", false},
      {"/api/v1/a2a/discover", false},    {"/api/v1/a2a/match", false},
      {"/api/v1/a2a/publish", false},     {"/api/v1/a2a/task/send", false},
      {"/api/v1/a2a/task/get", false},    {"/api/v1/a2a/task/list", false},
      {"/api/v1/a2a/task/cancel", false}, {"/api/v1/a2a/task/complete", false},
  };
  // Sets make the comparison independent of the order in the table. The flag is part of each
  // element, so a route that changes from any method to POST only fails here too.
  std::set<std::pair<std::string, bool>> got;
  for (const auto& r : api::APIServer::Routes()) got.emplace(std::string(r.path), r.post_only);
  const std::set<std::pair<std::string, bool>> want_set(want.begin(), want.end());
  EXPECT_EQ(got, want_set);
  // A repeated entry would vanish in the set and pass the comparison above, so the sizes are
  // compared as well.
  EXPECT_EQ(got.size(), api::APIServer::Routes().size()) << "a path is listed twice";
}

TEST_F(APIServerTest, NodeEndpointsOnAFreshNode) {
  auto& a = Start();
  auto status = Http(a.port, "GET", "/api/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("content-type"), "application/json");
  ASSERT_FALSE(status.body.empty());
  EXPECT_EQ(status.body.back(), '\n');
  auto s = status.JSON();
  EXPECT_EQ(Keys(s),
            (Keys_t{"dht_stats", "group_count", "peer_count", "status", "timestamp", "uptime"}));
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["peer_count"], 0);
  // The counters keep their declared field order, while the keys of the status object around them
  // are sorted.
  EXPECT_EQ(Keys(s["dht_stats"]), (Keys_t{"PutCount", "GetCount", "QueryCount", "CacheHits"}));
  EXPECT_TRUE(s["uptime"].is_number_integer());
  // Both times are in milliseconds, so the clock reading may differ by up to one minute.
  EXPECT_NEAR(s["timestamp"].get<double>(), static_cast<double>(api::NowMillis()), 60000);

  auto h = Http(a.port, "GET", "/api/v1/health").JSON();
  EXPECT_EQ(Keys(h), (Keys_t{"connected_peers", "dht_cache_hits", "dht_get_count", "dht_put_count",
                             "status", "timestamp", "uptime_seconds"}));
  // A node without peers counts as degraded. The connect test below sees "healthy" once there is
  // one peer.
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["connected_peers"], 0);

  auto id = Http(a.port, "GET", "/api/v1/identity").JSON();
  EXPECT_EQ(Keys(id), (Keys_t{"capabilities", "did", "name", "peer_id"}));
  // A node with no capabilities answers null, not an empty list.
  EXPECT_TRUE(id["capabilities"].is_null());
  EXPECT_EQ(id["did"], a.id.DID);
  EXPECT_EQ(id["peer_id"], a.id.PeerID);

  EXPECT_EQ(Http(a.port, "GET", "/api/v1/peers").body, "{\"count\":0,\"peers\":[]}\n");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/topics").body,
            "[{\"name\":\"qov-discovery\",\"peer_count\":0}]\n");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/ack/status").body, "{\"pending_count\":0}\n");
  // Any method: POST and DELETE are answered like GET.
  EXPECT_EQ(Keys(Http(a.port, "POST", "/api/v1/status").JSON()), Keys(s));
  EXPECT_EQ(Http(a.port, "DELETE", "/api/v1/peers").body, "{\"count\":0,\"peers\":[]}\n");
}

TEST_F(APIServerTest, MailServerFiguresOnlyWithAMailServer) {
  NodeOptions with_mail;
  with_mail.mail_server = true;
  auto& m = Start(with_mail);
  auto s = Http(m.port, "GET", "/api/v1/status").JSON();
  // Two more keys than on a node without a mail server, mail_stats and mailboxes, sorted in among
  // the others.
  EXPECT_EQ(Keys(s), (Keys_t{"dht_stats", "group_count", "mail_stats", "mailboxes", "peer_count",
                             "status", "timestamp", "uptime"}));
  EXPECT_EQ(Keys(s["mail_stats"]),
            (Keys_t{"TotalMessages", "TotalSize", "StoreCount", "FetchCount", "PruneCount"}));
  EXPECT_EQ(s["mailboxes"], 0);
  auto h = Http(m.port, "GET", "/api/v1/health").JSON();
  EXPECT_EQ(DumpJSON(h["mail_server"]), R"({"enabled":true,"store_count":0,"total_messages":0})");
}

TEST_F(APIServerTest, ConnectAndSendAreAcknowledgedByTheReceiver) {
  LogCapture log;
  auto& a = Start();
  auto& b = Start();
  auto c = Http(a.port, "POST", "/api/v1/connect", R"({"address":")" + b.addr + R"("})");
  EXPECT_EQ(c.body, R"({"address":")" + b.addr + "\",\"status\":\"connected\"}\n");
  auto h = Http(a.port, "GET", "/api/v1/health").JSON();
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["connected_peers"], 1);
  EXPECT_EQ(DumpJSON(Http(a.port, "GET", "/api/v1/peers").JSON()),
            R"({"count":1,"peers":[")" + b.id.PeerID + R"("]})");

  // Starts at 0 so that the first ID passes the check for increase.
  long long last = 0;
  for (int i = 0; i < 3; i++) {
    auto sent = Http(a.port, "POST", "/api/v1/message/send",
                     R"({"peer_id":")" + b.id.PeerID + R"(","text":"hello"})");
    auto j = sent.JSON();
    EXPECT_EQ(Keys(j), (Keys_t{"message_id", "peer_id", "status"}));
    EXPECT_EQ(j["status"], "sent");
    EXPECT_EQ(j["peer_id"], b.id.PeerID);
    std::string id = j["message_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("msg-[0-9]{19}"))) << id;
    // Skips the four characters of "msg-", so "msg-1700000000000000000" gives 1700000000000000000.
    // Nineteen digits fit a long long up to 9223372036854775807.
    long long ns = std::stoll(id.substr(4));
    EXPECT_GT(ns, last) << "IDs increase";
    last = ns;
  }
  // b verified each envelope and acknowledged it; a has no registration for them.
  EXPECT_TRUE(Eventually(
      [&] { return log.Count("📩 Received message from: " + a.id.DID.substr(0, 30)) == 3; }));
  // One warning for each of the three messages: the acknowledgements do come back to a, but match
  // nothing it is waiting for. That is also why the pending count below is 0.
  EXPECT_TRUE(Eventually([&] { return log.Count("⚠️ ACK for unknown message: msg-") == 3; }));
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/ack/status").body, "{\"pending_count\":0}\n");

  auto bad =
      Http(a.port, "POST", "/api/v1/connect", R"({"address":"/ip4/127.0.0.1/tcp/1"})").JSON();
  EXPECT_EQ(bad["status"], "error");
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
}

TEST_F(APIServerTest, BodiesAreReadAsOneJSONRecord) {
  auto& a = Start();
  struct Case {
    const char* name;
    std::string body;
    // 400 means the body was refused before the handler used it. 200 means it was decoded and the
    // handler then rejected the peer ID, so those cases prove that decoding worked.
    int status;
    std::string want;  // the plain text, or the start of the error text of a 200
  } cases[] = {
      {"keys in capitals", R"({"PEER_ID":"abc","TEXT":"hi"})", 200, "invalid peer_id: "},
      {"mixed case", R"({"Peer_Id":"abc","tExt":"hi"})", 200, "invalid peer_id: "},
      {"unknown keys ignored", R"({"peer_id":"abc","text":"hi","extra":[1,{"x":2}]})", 200,
       "invalid peer_id: "},
      {"anything after the value is not read", R"({"peer_id":"abc","text":"hi"} {]garbage)", 200,
       "invalid peer_id: "},
      {"the last spelling wins", R"({"peer_id":"12D3KooWnope","PEER_ID":"abc","text":"hi"})", 200,
       "invalid peer_id: "},
      {"null leaves a value as it was", R"({"peer_id":"abc","Peer_ID":null,"text":"hi"})", 200,
       "invalid peer_id: "},
      {"text missing", R"({"peer_id":"abc"})", 400, "peer_id and text required"},
      {"peer_id missing", R"({"text":"hi"})", 400, "peer_id and text required"},
      {"empty values", R"({"peer_id":"","text":""})", 400, "peer_id and text required"},
      {"null record", "null", 400, "peer_id and text required"},
      {"empty body", "", 400, "invalid request"},
      {"only spaces", "  \n", 400, "invalid request"},
      {"not JSON", "peer_id=abc&text=hi", 400, "invalid request"},
      {"an array", R"(["abc","hi"])", 400, "invalid request"},
      {"a string", R"("abc")", 400, "invalid request"},
      {"a number for text", R"({"peer_id":"abc","text":5})", 400, "invalid request"},
      {"a list for peer_id", R"({"peer_id":["abc"],"text":"hi"})", 400, "invalid request"},
      {"an object for text", R"({"peer_id":"abc","text":{}})", 400, "invalid request"},
      {"unterminated", R"({"peer_id":"abc","text":"hi")", 400, "invalid request"},
      {"nested too deep", std::string(100, '[') + std::string(100, ']'), 400, "invalid request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Http(a.port, "POST", "/api/v1/message/send", c.body);
    if (c.status == 400) {
      ExpectPlain(r, 400, c.want);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    auto j = r.JSON();
    EXPECT_EQ(j["status"], "error");
    // A prefix check: rfind with position 0 can match only at the start. The rest of the message,
    // which comes from parsing the peer ID, is left open.
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.want, 0), 0u) << r.body;
  }
}

// Every route against wrong methods, missing and malformed bodies, trailing slashes and query
// strings; the answers follow from the route table, so a route added later is covered too.
TEST_F(APIServerTest, EveryRouteAgainstBadInput) {
  NodeOptions opts;
  // With both providers set, the agent and task routes have something to answer from and can be
  // held to the same rules as the others.
  opts.a2a = std::make_shared<FakeCards>();
  opts.tasks = std::make_shared<FakeTasks>();
  auto& a = Start(opts);
  for (const auto& route : api::APIServer::Routes()) {
    std::string path(route.path);
    SCOPED_TRACE(path);
    // Paths match exactly: neither a trailing slash nor a longer name falls back to the route.
    ExpectPlain(Http(a.port, "GET", path + "/"), 404, "404 page not found");
    ExpectPlain(Http(a.port, "GET", path + "x"), 404, "404 page not found");
    if (route.post_only) {
      for (const char* m : {"GET", "PUT", "DELETE", "PATCH"}) {
        auto r = Http(a.port, m, path);
        ExpectPlain(r, 405, "method not allowed");
        EXPECT_EQ(r.Header("allow"), "POST");
      }
    }
    // Some routes take a body yet accept any method, such as /api/v1/a2a/match. They are called
    // with POST here as well, so that the body checks below apply to them.
    const std::string method = route.post_only || !route.body.empty() ? "POST" : "GET";
    // Required query values.
    std::vector<std::string> required_query;
    for (const auto& q : route.query) {
      if (q.required) required_query.emplace_back(q.name);
    }
    // A missing value and an empty one must give the same answer, so both forms are sent.
    for (const auto& q : required_query) {
      ExpectPlain(Http(a.port, "GET", path), 400, q + " required");
      ExpectPlain(Http(a.port, "GET", path + "?" + q + "="), 400, q + " required");
    }
    if (route.body.empty()) {
      // A path with a query string is the same path.
      if (required_query.empty()) {
        auto plain = Http(a.port, method, path), with_query = Http(a.port, method, path + "?x=1&y");
        EXPECT_EQ(plain.status, 200);
        EXPECT_EQ(with_query.status, 200);
        EXPECT_EQ(with_query.Header("content-type"), "application/json");
      }
      // The checks from here on need fields to fill, so a route without a body is done.
      continue;
    }
    // Undecodable bodies.
    for (const char* body : {"", "not json", "[1]", "\"x\"", "{"}) {
      // Covers an empty body, text that is not JSON, JSON that is not an object, and an object cut
      // short.
      ExpectPlain(Http(a.port, method, path, body), 400, "invalid request");
    }
    std::vector<std::string> required;
    // Each field gets a value of another type: a number where a string is expected, and a string
    // for the other types.
    for (const auto& f : route.body) {
      // A value of the wrong type, alone and beside valid ones.
      std::string wrong = f.type == api::FieldType::kString ? "5" : "\"text\"";
      ExpectPlain(Http(a.port, method, path, "{\"" + std::string(f.name) + "\":" + wrong + "}"),
                  400, "invalid request");
      if (f.required) required.emplace_back(f.name);
    }
    if (!required.empty()) {
      // Builds the expected message from the table: a single field gives "name required", and two
      // give "peer_id and text required".
      std::string want = required[0];
      for (size_t i = 1; i < required.size(); i++) want += " and " + required[i];
      want += " required";
      ExpectPlain(Http(a.port, method, path, "{}"), 400, want);
      // Neither a query string nor an unknown key may stand in for a missing field.
      ExpectPlain(Http(a.port, method + "", path + "?x=1", R"({"unknown":"x"})"), 400, want);
    }
    // Every key in capitals is taken: the answer is no longer a 400.
    ordered_json caps = ordered_json::object();
    for (const auto& f : route.body) {
      std::string key(f.name);
      for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (f.type == api::FieldType::kString) caps[key] = "x";
      // The braces make a one-element array, ["x"], not a plain string.
      if (f.type == api::FieldType::kStringList) caps[key] = {"x"};
    }
    auto r = Http(a.port, method, path, caps.dump());
    // Values like "x" name nothing real, so many handlers report an error. Such errors travel in a
    // JSON body with status 200, and 400 is kept for requests that cannot be used.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  // The node still serves.
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/status").status, 200);
}

TEST_F(APIServerTest, RequestsAWebPageCouldSendAreRefused) {
  auto& a = Start();
  std::string port = std::to_string(a.port);
  struct Case {
    const char* name;
    HttpClient::Headers headers;
    bool served;
  } cases[] = {
      {"the address", {{"Host", "127.0.0.1:" + port}}, true},
      {"localhost", {{"Host", "localhost:" + port}}, true},
      {"localhost in capitals", {{"Host", "LOCALHOST"}}, true},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}}, true},
      {"another IP address", {{"Host", "10.1.2.3"}}, true},
      {"a DNS name", {{"Host", "evil.example:" + port}}, false},
      {"a name that starts like an address", {{"Host", "127.0.0.1.evil.example"}}, false},
      {"a name that starts like localhost", {{"Host", "localhost.evil.example"}}, false},
      {"a bare IPv6 address", {{"Host", "::1"}}, false},
      {"a port that is not a number", {{"Host", "127.0.0.1:http"}}, false},
      {"the API's own origin",
       {{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}},
       true},
      {"another site", {{"Origin", "http://evil.example"}}, false},
      {"another port on this machine", {{"Origin", "http://127.0.0.1:8080"}}, false},
      {"the other local name", {{"Origin", "http://localhost:" + port}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"https", {{"Origin", "https://127.0.0.1:" + port}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One route for any method, one for POST only and one path that does not exist. The refusal
    // must come before routing, so even "/nowhere" answers 403 and not 404.
    for (const char* path : {"/api/v1/status", "/api/v1/message/send", "/nowhere"}) {
      HttpClient client(a.port);
      auto r = client.Do("POST", path, R"({"peer_id":"abc","text":"x"})", c.headers);
      if (c.served) {
        // Only 403 is ruled out, because a served request to "/nowhere" is still a 404.
        EXPECT_NE(r.status, 403) << path;
      } else {
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.body.rfind("forbidden: ", 0), 0u) << r.body;
        // The refusal also ends the connection, so nothing further can be sent on it.
        EXPECT_TRUE(client.WaitClosed());
      }
    }
  }
  // HTTP/1.0 without any Host header: a local tool.
  HttpClient old(a.port);
  // Written as raw bytes because Send always uses HTTP/1.1.
  old.SendRaw("GET /api/v1/ack/status HTTP/1.0\r\n\r\n");
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"pending_count\":0}\n");
  // An empty Host names nobody.
  HttpClient empty(a.port);
  // Raw again: Send leaves the header out when its value is empty, and here it has to be present
  // with nothing in it.
  empty.SendRaw("GET /api/v1/status HTTP/1.1\r\nHost:\r\n\r\n");
  r = empty.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST(RefuseReason, TheConfiguredAPIHostIsAllowed) {
  auto refused = [](std::optional<std::string_view> host, std::optional<std::string_view> origin,
                    std::string_view api_host) {
    // RefuseReason returns a reason when it refuses and nothing when it allows, so true means
    // refused.
    return api::RefuseReason(host, origin, api_host).has_value();
  };
  EXPECT_FALSE(refused("qov.lan:4002", std::nullopt, "qov.lan"));
  EXPECT_FALSE(refused("QOV.LAN", std::nullopt, "qov.lan"));
  // An Origin is accepted here because it names the same host and port as the Host header.
  EXPECT_FALSE(refused("qov.lan:4002", "http://qov.lan:4002", "qov.lan"));
  EXPECT_TRUE(refused("other.lan:4002", std::nullopt, "qov.lan"));
  // The whole name has to match; beginning with the configured one is not enough.
  EXPECT_TRUE(refused("qov.lan.evil:4002", std::nullopt, "qov.lan"));
  // With no API host configured, a DNS name has nothing to match and is refused.
  EXPECT_TRUE(refused("qov.lan", std::nullopt, ""));
  // An Origin without a Host is refused even when it names the configured address, whereas a
  // request with neither header passes, as the next line shows.
  EXPECT_TRUE(refused(std::nullopt, "http://127.0.0.1:4002", "127.0.0.1"));
  EXPECT_FALSE(refused(std::nullopt, std::nullopt, "127.0.0.1"));
}

TEST_F(APIServerTest, BoundsOnHeadersAndBodies) {
  auto& a = Start();
  // Used at the end to show that the server still answers after all the refused requests.
  auto ok = [&] { return Http(a.port, "GET", "/api/v1/ack/status").status == 200; };
  {
    // Headers over 8 KiB.
    HttpClient c(a.port);
    // The filler alone is 9000 bytes, above the 8192 allowed for all headers together.
    c.Send("GET", "/api/v1/status", "", {{"X-Filler", std::string(9000, 'a')}});
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectPlain(*r, 431, "request header fields too large");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A body announced over 8 MiB is refused before it is sent.
    HttpClient c(a.port);
    // Announces 8388609 bytes, one over the limit, but sends a single one. An answer can therefore
    // only come from the header, not from counting the body.
    c.SendRaw("POST /api/v1/message/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::to_string(8 * 1024 * 1024 + 1) + "\r\n\r\n{");
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectPlain(*r, 413, "request body too large");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A chunked body that grows past 8 MiB.
    HttpClient c(a.port);
    c.SendRaw(
        "POST /api/v1/a2a/match HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Spaces are valid before a JSON value, so the size is what gets this body refused, not its
    // content.
    std::string chunk(1 << 20, ' ');
    char size[32];
    // Chunk sizes are written in hexadecimal: 1 MiB, or 1048576 bytes, becomes "100000".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    // Nine chunks make 9 MiB, and the closing zero-size chunk is never sent, so the server has to
    // answer before the body ends. SendRaw ignores write errors, so the server may stop reading
    // partway.
    for (int i = 0; i < 9; i++) c.SendRaw(size + chunk + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectPlain(*r, 413, "request body too large");
  }
  {
    // A body of exactly 8 MiB is read (and is not a valid record).
    std::string body = R"({"peer_id":"abc","text":")";
    // Subtracts the opening text and the two closing characters. With 25 characters before the
    // filler, that leaves 8388581, and 25 + 8388581 + 2 is exactly 8388608.
    body += std::string(8 * 1024 * 1024 - body.size() - 2, 'x') + "\"}";
    auto r = Http(a.port, "POST", "/api/v1/message/send", body);
    // A 200 shows that the full body was read and decoded. What the handler objects to is the peer
    // ID, as in the table of bodies above.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON()["error"].get<std::string>().rfind("invalid peer_id: ", 0), 0u);
  }
  {
    // Malformed request line.
    HttpClient c(a.port);
    c.SendRaw("GET /api/v1/status HTTP/9\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_TRUE(ok());
}

TEST_F(APIServerTest, SlowIdleAndGreedyClients) {
  NodeOptions opts;
  opts.limits.request_read = std::chrono::milliseconds(300);
  opts.limits.idle = std::chrono::milliseconds(300);
  // Room for the two stuck clients below and one more, which the ordinary request needs while they
  // are still connected.
  opts.limits.max_connections = 3;
  auto& a = Start(opts);
  {
    // A client that stops mid-body is dropped without an answer; others are served meanwhile.
    HttpClient stalled(a.port);
    stalled.SendRaw(
        "POST /api/v1/message/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
        "100\r\n\r\n{\"peer_id\":");
    HttpClient slow_header(a.port);
    slow_header.SendRaw("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    EXPECT_EQ(Http(a.port, "GET", "/api/v1/ack/status").status, 200);
    // The wait is far longer than the 300 ms the server allows for reading a request, so a slow
    // machine does not fail the test.
    EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(10)));
    EXPECT_TRUE(slow_header.WaitClosed(std::chrono::seconds(10)));
  }
  {
    // Keep-alive: several requests on one connection, pipelined ones answered in order, then
    // the idle connection is closed.
    HttpClient c(a.port);
    EXPECT_EQ(c.Do("GET", "/api/v1/ack/status").status, 200);
    c.SendRaw(
        "GET /api/v1/peers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/v1/ack/status "
        "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The reads run left to right, and both use the client's buffer. If the two answers arrive
    // together, the bytes of the second stay there for the second call.
    auto first = c.Read(), second = c.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "{\"count\":0,\"peers\":[]}\n");
    EXPECT_EQ(second->body, "{\"pending_count\":0}\n");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
  }
  {
    // HEAD: the headers of the answer, its length, no body; the connection goes on.
    HttpClient c(a.port);
    c.Send("HEAD", "/api/v1/ack/status");
    // The flag tells the parser to expect no body. Without it, the read would wait for the 20
    // bytes that Content-Length announces and that never come.
    auto head = c.Read(HttpClient::kWait, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The length of {"pending_count":0} with its newline: 19 characters and 1.
    EXPECT_EQ(head->Header("content-length"), "20");
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(c.Do("GET", "/api/v1/ack/status").body, "{\"pending_count\":0}\n");
  }
  {
    // "Expect: 100-continue" gets its interim answer before the body is sent.
    HttpClient c(a.port);
    c.SendRaw(
        "POST /api/v1/message/send HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\n");
    // Reads before any body byte has gone out, so the 100 cannot be a reaction to the body.
    auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    // Exactly the two bytes announced. The record is valid but empty, which leads to the message
    // about missing fields.
    c.SendRaw("{}");
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectPlain(*r, 400, "peer_id and text required");
  }
}

TEST_F(APIServerTest, AListenerThatCannotOpenLeavesTheNodeRunning) {
  LogCapture log;
  auto& a = Start();
  std::shared_ptr<api::APIServer> second;
  Net().Do([&] {
    // Uses the port on which a is already listening, so binding has to fail. The other parts are
    // shared with the running node.
    second = api::NewAPIServer(a.port, "127.0.0.1", a.host, a.id, a.dht, a.gossip, a.pubsub, a.ack,
                               a.stream, nullptr, a.mailbox, a.groups, nullptr, nullptr);
    EXPECT_TRUE(second->Start());  // succeeds before the listener is tried
  });
  std::string addr = "127.0.0.1:" + std::to_string(a.port);
  EXPECT_TRUE(log.Contains("🌐 HTTP API listening on " + addr));
  EXPECT_TRUE(Eventually(
      [&] { return log.Contains("⚠️ API server error: listen tcp " + addr + ": bind: "); }));
  // Port 0 means that no listener is open.
  EXPECT_EQ(second->ListeningPort(), 0);
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/ack/status").status, 200);
  Net().Do([&] { second->Close(); });
}

TEST_F(APIServerTest, ConnectionsBeyondTheCapWaitForRoom) {
  NodeOptions opts;
  opts.limits.max_connections = 2;
  auto& a = Start(opts);
  HttpClient one(a.port), two(a.port);
  // A completed exchange shows that the server has taken the connection. Both slots are thus in
  // use before the third client connects.
  EXPECT_EQ(one.Do("GET", "/api/v1/ack/status").status, 200);
  EXPECT_EQ(two.Do("GET", "/api/v1/ack/status").status, 200);
  HttpClient three(a.port);  // the kernel accepts it; the server does not serve it yet
  three.Send("GET", "/api/v1/ack/status");
  // The timeout cancels only this client's read. The connection and the request already sent stay
  // as they are, so the later Read gets the answer to that same request.
  EXPECT_FALSE(three.Read(std::chrono::milliseconds(300)));
  // Frees a slot, which is what lets the waiting connection be served.
  one.Close();
  auto r = three.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"pending_count\":0}\n");
}

TEST_F(APIServerTest, OpenAPIDocumentMatchesTheRouteTable) {
  NodeOptions opts;
  opts.a2a = std::make_shared<FakeCards>();
  opts.tasks = std::make_shared<FakeTasks>();
  auto& a = Start(opts);
  auto doc = Http(a.port, "GET", "/api/v1/openapi.json").JSON();
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["openapi"], "3.1.0");
  const auto& paths = doc["paths"];
  std::set<std::string> documented;
  for (auto it = paths.begin(); it != paths.end(); ++it) documented.insert(it.key());
  std::set<std::string> routed;
  for (const auto& r : api::APIServer::Routes()) routed.emplace(r.path);
  // Compared as whole sets, so an undocumented route fails just as a documented path without a
  // route does.
  EXPECT_EQ(documented, routed);

  for (const auto& r : api::APIServer::Routes()) {
    std::string path(r.path);
    SCOPED_TRACE(path);
    const auto& item = paths[path];
    // Each path is documented under a single method, even when the route accepts any. The lines
    // below rely on that one entry.
    ASSERT_EQ(item.size(), 1u);
    std::string method = item.begin().key();
    const auto& op = item.begin().value();
    EXPECT_EQ(method, r.post_only || !r.body.empty() ? "post" : "get");
    // A missing marker reads as false, so a POST-only route may simply leave it out.
    EXPECT_EQ(op.value("x-any-method", false), !r.post_only);
    EXPECT_EQ(op.contains("responses") && op["responses"].contains("405"), r.post_only);
    std::set<std::string> fields, required, doc_fields, doc_required;
    for (const auto& f : r.body) {
      fields.emplace(f.name);
      if (f.required) required.emplace(f.name);
    }
    // Without a request body in the document both sets stay empty, which is right only for a route
    // that takes no fields.
    if (op.contains("requestBody")) {
      const auto& schema = op["requestBody"]["content"]["application/json"]["schema"];
      for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
        doc_fields.insert(it.key());
      }
      for (const auto& q : schema.value("required", ordered_json::array()))
        doc_required.insert(q.get<std::string>());
    }
    EXPECT_EQ(doc_fields, fields);
    EXPECT_EQ(doc_required, required);
    std::set<std::string> query, doc_query;
    for (const auto& q : r.query) query.emplace(q.name);
    // Falls back to an empty array, so a route without query values needs no parameters entry.
    for (const auto& p : op.value("parameters", ordered_json::array()))
      doc_query.insert(p["name"].get<std::string>());
    EXPECT_EQ(doc_query, query);
    // The documented method reaches the handler.
    auto answer = Http(a.port, method == "post" ? "POST" : "GET", path, "{}");
    // Only 404 and 405 are ruled out, since "{}" lacks the required fields and many routes rightly
    // answer it with a 400.
    EXPECT_NE(answer.status, 404);
    EXPECT_NE(answer.status, 405);
  }
}

}  // namespace
}  // namespace qov::test
