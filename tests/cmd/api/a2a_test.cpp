// Agent-to-agent endpoints through a real socket: against the node's own card and task services
// between two nodes, and against small providers where a provider's own behaviour is the point
// (absent, unable to publish, slow).
#include <fstream>

#include "pkg/util/log.h"
#include "tests/cmd/api/api_fixture.h"
#include "tests/cmd/api/fakes.h"

namespace qov::test {
namespace {

using nlohmann::ordered_json;

// The disabled-provider test walks this list, so an A2A route is covered there only while it is
// listed here.
const char* const kA2ARoutes[] = {
    "/api/v1/a2a/card",      "/api/v1/a2a/discover",    "/api/v1/a2a/match",
    "/api/v1/a2a/publish",   "/api/v1/a2a/task/send",   "/api/v1/a2a/task/get",
    "/api/v1/a2a/task/list", "/api/v1/a2a/task/cancel", "/api/v1/a2a/task/complete",
};

class A2AAPITest : public APITest {
 protected:
  // With this flag on, Start builds the node's own services and overwrites opts.a2a and opts.tasks
  // with adapters for them. A test that supplies fake providers must therefore leave it off.
  NodeOptions Services() {
    NodeOptions o;
    o.a2a_services = true;
    return o;
  }
};

TEST_F(A2AAPITest, WithoutProvidersEveryEndpointIsDisabled) {
  auto& a = Start();
  for (const char* path : kA2ARoutes) {
    for (const char* method : {"GET", "POST", "PUT"}) {
      // Nothing else happens, not even reading the body.
      EXPECT_EQ(Http(a.port, method, path, "not json").body, "{\"status\":\"disabled\"}\n")
          << method << " " << path;
    }
  }
}

TEST_F(A2AAPITest, CardsPublishedOnOneNodeAreFoundFromAnother) {
  auto& a = Start(Services());
  auto& b = Start(Services());
  // Start does not link nodes to each other, so without this step b would have no way to hear what
  // a publishes.
  Connect(a, b);
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/a2a/card").body, "{\"status\":\"no_card\"}\n");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/a2a/discover").body,
            "{\"agents\":[],\"count\":0,\"status\":\"ok\"}\n");

  // The key is spelled "Name" and the method is PUT, yet the card comes back with name "alpha":
  // the endpoint matches keys without regard to case and is not tied to POST.
  auto pub =
      Http(
          a.port, "PUT", "/api/v1/a2a/publish",
          R"({"Name":"alpha","description":"translates","capabilities":["translate","summarize"]})")
          .JSON();
  ASSERT_EQ(pub["status"], "published") << pub.dump();
  // A reference into pub. ordered_json keeps its members in a vector, so indexing pub with a new
  // key later could move them and leave this dangling.
  const auto& card = pub["card"];
  // The request carried no DID, signature or creation time; the node fills these in from its own
  // identity while publishing.
  EXPECT_EQ(card["did"], a.id.DID);
  EXPECT_EQ(card["name"], "alpha");
  EXPECT_EQ(card["capabilities"], ordered_json::array({"translate", "summarize"}));
  EXPECT_TRUE(card["signature"].is_string());  // bytes as base64
  EXPECT_GT(card["created_at"].get<int64_t>(), 0);
  auto mine = Http(a.port, "GET", "/api/v1/a2a/card").JSON();
  EXPECT_EQ(mine["status"], "ok");
  EXPECT_EQ(mine["card"], card);
  EXPECT_TRUE(fs::exists(fs::path(a.data_dir) / "agentcard.json"));

  // From b: by DID (through the discovery topic) and by capability.
  ordered_json found;
  // Gossip takes time to arrive, so the request is repeated until it succeeds. Capability "none"
  // is not on a's card, so a hit also shows that did decides the lookup when both parameters are
  // given. found lives outside the lambda so that a failure prints the last answer.
  EXPECT_TRUE(Eventually([&] {
    found = Http(b.port, "GET", "/api/v1/a2a/discover?did=" + a.id.DID + "&capability=none").JSON();
    return found["status"] == "ok";
  })) << found.dump();
  EXPECT_EQ(found["card"]["name"], "alpha");
  ordered_json matched;
  EXPECT_TRUE(Eventually([&] {
    matched = Http(b.port, "POST", "/api/v1/a2a/match", R"({"capabilities":["translate"]})").JSON();
    return matched["count"] == 1;
  })) << matched.dump();
  EXPECT_EQ(matched["agents"][0]["did"], a.id.DID);
  EXPECT_EQ(matched["matched"], ordered_json::array({"translate"}));

  // matched echoes the list as received; an empty list is refused.
  auto echo =
      Http(a.port, "GET", "/api/v1/a2a/match", R"({"capabilities":["translate",null,"summarize"]})")
          .JSON();
  // The null becomes an empty string and keeps its place: three entries in, three out.
  EXPECT_EQ(echo["matched"], ordered_json::array({"translate", "", "summarize"}));
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/match", R"({"capabilities":[]})"), 400,
              "capabilities required");
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/match", R"({"capabilities":null})"), 400,
              "capabilities required");
  // "translate" would match a's own card, so the error shows that an unknown DID does not fall
  // back to a search by capability.
  auto unknown =
      Http(a.port, "GET", "/api/v1/a2a/discover?did=did:key:zNobody&capability=translate").JSON();
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unknown["error"], "card not found: did:key:zNobody");
}

TEST_F(A2AAPITest, PublishKeepsThePartsOnlyTheCardFileSets) {
  // The identity is made before the node because the card file must already carry its DID; o.id
  // then makes Start use the same one.
  auto id = identity::NewIdentity().value();
  // The card file as an operator wrote it, with skills, version, endpoint and metadata.
  fs::create_directories(DataDir(0));
  {
    // DataDir(0) is the directory the first Start will use. The stream is a temporary, closed at
    // the end of this statement, so the file is complete before the node reads it.
    std::ofstream(DataDir(0) / "agentcard.json") << R"({
  "did": ")" + id.DID + R"(",
  "name": "old",
  "version": "1.2.0",
  "skills": [{"id": "tr", "name": "Translation", "tags": ["translate"]}],
  "endpoint": {"url": "http://agent.local/a2a", "transport": "http"},
  "metadata": {"author": "ops", "license": "MIT"}
})";
  }
  NodeOptions o = Services();
  o.id = id;
  auto& a = Start(o);
  // Proves that the file was loaded; without this the checks on kept parts below would have
  // nothing to stand on.
  ASSERT_EQ(Http(a.port, "GET", "/api/v1/a2a/card").JSON()["card"]["version"], "1.2.0");

  auto card =
      Http(a.port, "POST", "/api/v1/a2a/publish", R"({"name":"new","capabilities":["chat"]})")
          .JSON()["card"];
  EXPECT_EQ(card["name"], "new");
  EXPECT_EQ(card["version"], "1.2.0");
  EXPECT_EQ(card["skills"][0]["id"], "tr");
  EXPECT_EQ(card["endpoint"]["url"], "http://agent.local/a2a");
  EXPECT_EQ(card["metadata"]["author"], "ops");
  // Kept in memory and on disk alike.
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/a2a/card").JSON()["card"], card);
  std::ifstream f(fs::path(a.data_dir) / "agentcard.json");
  // The last argument turns parse exceptions off, so a broken file yields a discarded value here.
  auto saved = ordered_json::parse(f, nullptr, false);
  EXPECT_EQ(saved["skills"][0]["name"], "Translation");
  EXPECT_EQ(saved["metadata"]["license"], "MIT");

  // A publication that carries a part replaces it.
  card = Http(a.port, "POST", "/api/v1/a2a/publish",
              R"({"name":"new","version":"2.0","skills":[],"endpoint":{"url":"http://x/"}})")
             .JSON()["card"];
  EXPECT_EQ(card["version"], "2.0");
  // An empty list counts as carrying the part: it clears the skills from the file, and the answer
  // then leaves the key out.
  EXPECT_FALSE(card.contains("skills"));
  // The endpoint is replaced whole, not merged, so the "transport" from the file is gone. Metadata
  // was not sent and survives a second publication.
  EXPECT_EQ(card["endpoint"], ordered_json({{"url", "http://x/"}}));
  EXPECT_EQ(card["metadata"]["author"], "ops");
  // Well-formed JSON with a wrong type inside is refused too: a number as skill id here, a string
  // in place of the endpoint object below.
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/publish", R"({"skills":[{"id":5}]})"), 400,
              "invalid request");
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/publish", R"({"endpoint":"http://x/"})"), 400,
              "invalid request");
}

TEST_F(A2AAPITest, TasksTravelToTheBuiltInAgentAndBack) {
  auto& a = Start(Services());
  auto& b = Start(Services());
  Connect(a, b);
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/task/send", R"({"text":"hi"})"), 400,
              "receiver_did required");
  auto sent = Http(a.port, "GET", "/api/v1/a2a/task/send",
                   R"({"text":"translate <this>","receiver_did":")" + b.id.DID + R"("})")
                  .JSON();
  EXPECT_EQ(sent["status"], "created");
  // The send answers before the receiver has finished, which is why the result is polled for
  // below.
  EXPECT_EQ(sent["state"], "A2A_TASK_STATE_PENDING");
  std::string id = sent["task_id"];

  ordered_json got;
  EXPECT_TRUE(Eventually([&] {
    got = Http(a.port, "GET", "/api/v1/a2a/task/get?task_id=" + id).JSON();
    return got["state"] == "A2A_TASK_STATE_COMPLETED";
  })) << got.dump();
  EXPECT_EQ(got["status"], "ok");
  EXPECT_EQ(got["task_id"], id);
  // Two entries: the message sent and the agent's reply.
  EXPECT_EQ(got["history"], 2);
  EXPECT_EQ(got["artifacts"], 0);
  const auto& task = got["task"];
  EXPECT_EQ(task["state"], 4);  // the number inside the record
  // No role was sent, so the message got "user"; the "planner" task further down shows a given
  // role being kept.
  EXPECT_EQ(task["history"][0]["role"], "user");
  EXPECT_EQ(task["history"][0]["parts"][0]["Content"]["TextPart"]["mime_type"], "text/plain");
  EXPECT_EQ(task["history"][1]["role"], "agent");
  std::string reply = task["history"][1]["parts"][0]["Content"]["TextPart"]["text"];
  EXPECT_NE(reply.find("translate <this>"), std::string::npos) << reply;

  // An empty text still makes a task; the list holds both.
  auto empty = Http(a.port, "POST", "/api/v1/a2a/task/send",
                    R"({"role":"planner","receiver_did":"not-a-did"})")
                   .JSON();
  // The receiver is no DID at all, yet the task is created. It has not completed, which leaves it
  // free for the cancel check below.
  EXPECT_EQ(empty["status"], "created");
  std::string pending = empty["task_id"];
  auto list = Http(a.port, "GET", "/api/v1/a2a/task/list").JSON();
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["tasks"].size(), 2u);

  ExpectPlain(Http(a.port, "GET", "/api/v1/a2a/task/get"), 400, "task_id required");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/a2a/task/get?task_id=task-nope").body,
            "{\"error\":\"task not found: task-nope\",\"status\":\"error\"}\n");
  // Unlike get, cancel does not demand a task_id: a missing one is looked up as an empty ID, hence
  // the blank at the end of the error.
  EXPECT_EQ(Http(a.port, "POST", "/api/v1/a2a/task/cancel", "{}").body,
            "{\"error\":\"task not found: \",\"status\":\"error\"}\n");
  EXPECT_EQ(Http(a.port, "POST", "/api/v1/a2a/task/cancel", R"({"task_id":")" + id + R"("})")
                .JSON()["error"],
            "task not cancelable: A2A_TASK_STATE_COMPLETED");
  EXPECT_EQ(
      Http(a.port, "POST", "/api/v1/a2a/task/cancel", R"({"TASK_ID":")" + pending + R"("})").body,
      R"({"status":"canceled","task_id":")" + pending + "\"}\n");
  // This must follow the cancel check: a canceled task can still be marked completed, but a
  // completed one can no longer be canceled.
  EXPECT_EQ(
      Http(a.port, "DELETE", "/api/v1/a2a/task/complete", R"({"task_id":")" + pending + R"("})")
          .body,
      R"({"status":"completed","task_id":")" + pending + "\"}\n");
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/a2a/task/get?task_id=" + pending)
                .JSON()["task"]["history"][0]["role"],
            "planner");
}

TEST_F(A2AAPITest, ListAnswersAtMostTwentyTasks) {
  // The test keeps its own pointer to the provider so that it can plant a task in it directly.
  auto tasks = std::make_shared<FakeTasks>();
  NodeOptions o;
  o.tasks = tasks;
  auto& a = Start(o);
  for (int i = 0; i < 25; i++) {
    Http(a.port, "POST", "/api/v1/a2a/task/send", R"({"receiver_did":"did:key:zX"})");
  }
  auto list = Http(a.port, "GET", "/api/v1/a2a/task/list").JSON();
  // 25 tasks were sent, so count is the number returned and not the number held.
  EXPECT_EQ(list["count"], 20);
  EXPECT_EQ(list["tasks"].size(), 20u);
  // State 0 has no key inside the record, and its name at the top.
  Net().Do([&] {
    // Only the ID is set, which leaves the state at its default of 0. The insertion runs on the
    // network thread because the server uses the provider there.
    v1::A2ATask t;
    t.set_task_id("task-zero");
    tasks->tasks[t.task_id()] = t;
  });
  auto zero = Http(a.port, "GET", "/api/v1/a2a/task/get?task_id=task-zero").JSON();
  EXPECT_EQ(zero["state"], "A2A_TASK_STATE_UNKNOWN");
  EXPECT_FALSE(zero["task"].contains("state"));
  // Text from the provider is escaped in the answer.
  EXPECT_EQ(Http(a.port, "POST", "/api/v1/a2a/task/cancel", R"({"task_id":"<b>&"})").body,
            "{\"error\":\"task not found: \\u003cb\\u003e\\u0026\",\"status\":\"error\"}\n");
}

TEST_F(A2AAPITest, ProvidersThatCannotPublishOrWait) {
  NodeOptions ro;
  ro.a2a = std::make_shared<ReadOnlyCards>();
  auto& a = Start(ro);
  EXPECT_EQ(Http(a.port, "POST", "/api/v1/a2a/publish", R"({"name":"x"})").body,
            "{\"error\":\"publish not supported\",\"status\":\"error\"}\n");
  // The same provider gives 400 here, so a body of the wrong shape is refused before support for
  // publishing is considered.
  ExpectPlain(Http(a.port, "POST", "/api/v1/a2a/publish", "[]"), 400, "invalid request");

  // A client that goes away ends its request's context.
  auto slow = std::make_shared<FakeCards>();
  NodeOptions so;
  so.a2a = slow;
  auto& b = Start(so);
  {
    // A bare client is used so that the request can be sent and then abandoned without waiting for
    // its answer.
    HttpClient c(b.port);
    c.Send("GET", "/api/v1/a2a/discover?did=wait-for-client");
    // Closing before the provider has been asked could end the connection with no lookup under
    // way, and nothing would be there to cancel. asked is a plain container and is read on the
    // network thread; saw_cancel below is read with load() and needs no such hop.
    EXPECT_TRUE(Eventually([&] { return Net().Do([&] { return slow->asked.size() == 1; }); }));
    c.Close();
  }
  EXPECT_TRUE(Eventually([&] { return slow->saw_cancel.load(); }));
  // The server goes on answering other clients after the dropped request.
  EXPECT_EQ(Http(b.port, "GET", "/api/v1/a2a/card").body, "{\"status\":\"no_card\"}\n");
}

}  // namespace
}  // namespace qov::test
