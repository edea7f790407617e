// Agent-to-agent endpoints: the node's agent card, discovering and matching other agents'
// cards, and tasks. They take any method; without the provider they need they answer
// {"status": "disabled"}.
#include "cmd/qovd/api/server.h"
#include "pkg/util/plain_json.h"

namespace qov::api {

namespace {

// The handler reads these values by name through QueryValue, so a name changed here must change
// there too.
constexpr QueryParam kDiscoverQuery[] = {
    {"did", false, "a DID whose card to find (decides when given)"},
    {"capability", false, "a capability whose agents to find"},
};
constexpr QueryParam kTaskGetQuery[] = {{"task_id", true, "the task's ID"}};

// The handler passes this table to decode() and then rejects an empty list itself, with a message
// of its own.
constexpr FieldSpec kMatchRecord[] = {
    {"capabilities", FieldType::kStringList, true,
     "every capability an agent must have (at least one)"},
};
// Beyond name, description and capabilities, a publication may carry the card's other parts;
// those it leaves out are kept from the node's current card.
constexpr FieldSpec kPublishRecord[] = {
    {"name", FieldType::kString, false, "the agent's name"},
    {"description", FieldType::kString, false, "what the agent does"},
    {"capabilities", FieldType::kStringList, false, "capability labels"},
    {"version", FieldType::kString, false, "kept from the current card when absent"},
    {"skills", FieldType::kRecordList, false,
     "list of skill records; kept from the current card when absent"},
    {"endpoint", FieldType::kRecord, false,
     "endpoint record; kept from the current card when absent"},
    {"authentication", FieldType::kRecord, false,
     "authentication record; kept from the current card when absent"},
    {"metadata", FieldType::kRecord, false,
     "metadata record; kept from the current card when absent"},
};
// Only receiver_did is marked as required. The handler still tests it for an empty string, and
// fills in the role when that is empty.
constexpr FieldSpec kTaskSendRecord[] = {
    {"text", FieldType::kString, false, "the first message's text (may be empty)"},
    {"role", FieldType::kString, false, "the first message's role (user when empty)"},
    {"receiver_did", FieldType::kString, true, "the DID of the agent that gets the task"},
};
// Shared by cancel and complete. The ID is not marked as required and neither handler checks it,
// so an empty ID goes on to the task service, and any error it returns becomes the answer.
constexpr FieldSpec kTaskIDRecord[] = {
    {"task_id", FieldType::kString, false, "the task's ID"},
};

// The handlers test their provider pointer before they read the query or body, so a malformed
// request to a node without the provider gets this answer and not a 400.
Response disabled() { return writeJSON(Sorted({{"status", "disabled"}})); }

// Starting from array() makes an empty result print as [] and not as null, so clients can loop
// over agents without a special case.
OrderedJSON Cards(const std::vector<v1::AgentCard>& cards) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& c : cards) out.push_back(ToPlainJSON(c));
  return out;
}

// Protobuf gives an empty name for a number that the enum does not define. Such a state, 42 for
// instance, is then reported as the string "42", so the field stays a non-empty string.
std::string StateName(v1::A2ATaskState s) {
  const std::string& name = v1::A2ATaskState_Name(s);
  return name.empty() ? std::to_string(static_cast<int>(s)) : name;
}

// The parts of a card only the card file could set before, from the request when it carries
// them and from the current card otherwise. False when a carried part does not decode.
bool CarryCardParts(const Body& body, const std::optional<v1::AgentCard>& current,
                    v1::AgentCard& card) {
  // The test is whether the field is present, not whether it has text: a version sent as ""
  // replaces the current one. Without the field and without a current card, the version stays
  // unset.
  if (body.Has("version")) {
    card.set_version(body.Str("version"));
  } else if (current) {
    card.set_version(current->version());
  }
  // Skills are replaced as a whole, not merged: if the current card has three and the request
  // carries one, the new card has one. A skill that fails to decode ends the call with the card
  // half filled, so the caller must drop the card on false.
  if (const auto* skills = body.Record("skills")) {
    for (const auto& s : *skills) {
      if (!FromPlainJSON(s, card.add_skills())) return false;
    }
  } else if (current) {
    *card.mutable_skills() = current->skills();
  }
  // Handles one message-valued part. A carried value must be a JSON object that decodes into the
  // message; a list or a string under the key fails the whole request. The kept pointer is read
  // only when kept_set is true, which is why callers may pass null for it.
  auto part = [&](const char* key, google::protobuf::Message* into,
                  const google::protobuf::Message* kept, bool kept_set) {
    if (const auto* v = body.Record(key)) {
      return v->is_object() && FromPlainJSON(*v, into).has_value();
    }
    if (kept_set) into->CopyFrom(*kept);
    return true;
  };
  bool have = current.has_value();
  // The && chain stops at the first part that fails, so later parts are left untouched then. The
  // addresses point into the current card, which the caller's temporary keeps alive until this
  // function returns. Testing have before has_endpoint() and its siblings avoids reading an empty
  // optional.
  return part("endpoint", card.mutable_endpoint(), have ? &current->endpoint() : nullptr,
              have && current->has_endpoint()) &&
         part("authentication", card.mutable_authentication(),
              have ? &current->authentication() : nullptr, have && current->has_authentication()) &&
         part("metadata", card.mutable_metadata(), have ? &current->metadata() : nullptr,
              have && current->has_metadata());
}

}  // namespace

// Ties paths to handlers and describes them. The body tables named here are the same ones the
// handlers give to decode(), so editing a table changes both the description and what is accepted.
// The result texts are plain strings, to be kept in step with the handlers by hand.
std::vector<Route> APIServer::a2aRoutes() {
  return {
      {"/api/v1/a2a/card",
       false,
       "handleA2ACard",
       &APIServer::handleA2ACard,
       "the node's agent card",
       {},
       {},
       "object",
       "status ok and card, or status no_card"},
      {"/api/v1/a2a/discover",
       false,
       "handleA2ADiscover",
       &APIServer::handleA2ADiscover,
       "find agent cards by DID or capability; without either, the cached cards",
       {},
       kDiscoverQuery,
       "object",
       "status ok and card (by DID), or status ok, count and agents; or the error object",
       true},
      {"/api/v1/a2a/match",
       false,
       "handleA2AMatch",
       &APIServer::handleA2AMatch,
       "match agents to a list of capabilities",
       kMatchRecord,
       {},
       "object",
       "status ok, count, agents, matched (the list as received); or the error object"},
      {"/api/v1/a2a/publish",
       false,
       "handleA2APublish",
       &APIServer::handleA2APublish,
       "publish the node's agent card",
       kPublishRecord,
       {},
       "object",
       "status published and the card as published; or the error object",
       true},
      {"/api/v1/a2a/task/send",
       false,
       "handleA2ATaskSend",
       &APIServer::handleA2ATaskSend,
       "send a task to another agent",
       kTaskSendRecord,
       {},
       "object",
       "status created, task_id, state (its name); or the error object",
       true},
      {"/api/v1/a2a/task/get",
       false,
       "handleA2ATaskGet",
       &APIServer::handleA2ATaskGet,
       "one task",
       {},
       kTaskGetQuery,
       "object",
       "status ok, task_id, state (its name), history and artifacts (counts), task (the record, "
       "its state a number); or the error object",
       true},
      {"/api/v1/a2a/task/list",
       false,
       "handleA2ATaskList",
       &APIServer::handleA2ATaskList,
       "up to 20 tasks",
       {},
       {},
       "object",
       "status ok, count, tasks",
       true},
      {"/api/v1/a2a/task/cancel",
       false,
       "handleA2ATaskCancel",
       &APIServer::handleA2ATaskCancel,
       "cancel a task",
       kTaskIDRecord,
       {},
       "object",
       "status canceled and task_id; or the error object",
       true},
      {"/api/v1/a2a/task/complete",
       false,
       "handleA2ATaskComplete",
       &APIServer::handleA2ATaskComplete,
       "complete a task",
       kTaskIDRecord,
       {},
       "object",
       "status completed and task_id; or the error object",
       true},
  };
}

asio::awaitable<Response> APIServer::handleA2ACard(Request) {
  if (!a2aSvc_) co_return disabled();
  auto card = a2aSvc_->GetMyCard();
  // The provider exists but holds no card yet, which clients can tell apart from "disabled" by the
  // status.
  if (!card) co_return writeJSON(Sorted({{"status", "no_card"}}));
  co_return writeJSON(Sorted({{"status", "ok"}, {"card", ToPlainJSON(*card)}}));
}

asio::awaitable<Response> APIServer::handleA2ADiscover(Request r) {
  if (!a2aSvc_) co_return disabled();
  // A non-empty DID settles the request: with did=X and capability=Y the capability is not looked
  // at, and the answer has a single card instead of count and agents. An empty did counts as not
  // given.
  if (std::string did = r.QueryValue("did"); !did.empty()) {
    auto card = co_await a2aSvc_->DiscoverCard(r.ctx, did);
    if (!card) co_return errorObject(card.error());
    co_return writeJSON(Sorted({{"status", "ok"}, {"card", ToPlainJSON(card.value())}}));
  }
  std::vector<v1::AgentCard> cards;
  if (std::string cap = r.QueryValue("capability"); !cap.empty()) {
    auto found = co_await a2aSvc_->DiscoverByCapability(r.ctx, cap);
    if (!found) co_return errorObject(found.error());
    cards = std::move(found).value();
  } else {
    // Reached when both values are empty; it lists what the provider has cached and awaits
    // nothing.
    cards = a2aSvc_->ListCachedCards();
  }
  co_return writeJSON(
      Sorted({{"status", "ok"}, {"count", cards.size()}, {"agents", Cards(cards)}}));
}

asio::awaitable<Response> APIServer::handleA2AMatch(Request r) {
  if (!a2aSvc_) co_return disabled();
  auto body = decode(r, kMatchRecord);
  if (!body) co_return plainText(400, "invalid request");
  auto caps = body->List("capabilities");
  if (caps.empty()) co_return plainText(400, "capabilities required");
  // The list is passed by copy, since the provider takes it by value and the answer repeats it
  // below as matched. Unlike discovery, this call is not given the request's context.
  auto found = co_await a2aSvc_->MatchAgents(caps);
  if (!found) co_return errorObject(found.error());
  co_return writeJSON(Sorted({{"status", "ok"},
                              {"count", found.value().size()},
                              {"agents", Cards(found.value())},
                              {"matched", caps}}));
}

// Builds a new card instead of editing the current one. Name, description and capabilities come
// from the request alone, so a publication that leaves them out does not keep the old ones;
// CarryCardParts fills in the rest.
asio::awaitable<Response> APIServer::handleA2APublish(Request r) {
  if (!a2aSvc_) co_return disabled();
  auto body = decode(r, kPublishRecord);
  if (!body) co_return plainText(400, "invalid request");
  v1::AgentCard card;
  card.set_name(body->Str("name"));
  card.set_description(body->Str("description"));
  for (auto& c : body->List("capabilities")) card.add_capabilities(std::move(c));
  card.set_created_at(NowMillis());
  // Runs before anything is published, so a part that does not decode leaves the published card as
  // it was.
  if (!CarryCardParts(*body, a2aSvc_->GetMyCard(), card))
    co_return plainText(400, "invalid request");
  // Publishing is an interface of its own, so a provider may offer discovery without it and gets
  // the error object here. The raw pointer borrows from a2aSvc_, which must keep the provider
  // alive until the co_await below finishes.
  auto* publisher = dynamic_cast<A2ACardPublisher*>(a2aSvc_.get());
  if (!publisher) co_return errorObject("publish not supported");
  auto published = co_await publisher->PublishCard(r.ctx, std::move(card));
  if (!published) co_return errorObject(published.error());
  // Shows the card the publisher returned, because the local one has been moved away and may
  // differ from what was published.
  co_return writeJSON(Sorted({{"status", "published"}, {"card", ToPlainJSON(published.value())}}));
}

asio::awaitable<Response> APIServer::handleA2ATaskSend(Request r) {
  if (!a2aTaskSvc_) co_return disabled();
  auto body = decode(r, kTaskSendRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string receiver = body->Str("receiver_did");
  // A present but empty receiver_did is caught here, before a message is built.
  if (receiver.empty()) co_return plainText(400, "receiver_did required");
  std::string role = body->Str("role");
  if (role.empty()) role = "user";
  v1::A2AMessage first = CreateTaskMessage(role, body->Str("text"));
  // The state in the answer is that of the record returned at creation. The receiver's work shows
  // up later, through the task get endpoint.
  auto task = co_await a2aTaskSvc_->SendMessage(r.ctx, std::move(first), receiver);
  if (!task) co_return errorObject(task.error());
  co_return writeJSON(Sorted({{"status", "created"},
                              {"task_id", task.value().task_id()},
                              {"state", StateName(task.value().state())}}));
}

asio::awaitable<Response> APIServer::handleA2ATaskGet(Request r) {
  if (!a2aTaskSvc_) co_return disabled();
  std::string id = r.QueryValue("task_id");
  if (id.empty()) co_return plainText(400, "task_id required");
  auto task = co_await a2aTaskSvc_->GetTask(r.ctx, id);
  if (!task) co_return errorObject(task.error());
  // Refers into the local result, which lives in the coroutine frame until the response has been
  // built.
  const auto& t = task.value();
  co_return writeJSON(Sorted({{"status", "ok"},
                              {"task_id", t.task_id()},
                              {"state", StateName(t.state())},
                              {"history", t.history_size()},
                              {"artifacts", t.artifacts_size()},
                              {"task", ToPlainJSON(t)}}));
}

asio::awaitable<Response> APIServer::handleA2ATaskList(Request r) {
  if (!a2aTaskSvc_) co_return disabled();
  // The limit of 20 is also stated in the route's description. ListTasks returns a plain vector,
  // so there is no error branch, and count is the length of this list, not the number of tasks the
  // node holds.
  auto tasks = co_await a2aTaskSvc_->ListTasks(r.ctx, "", 20);
  OrderedJSON list = OrderedJSON::array();
  for (const auto& t : tasks) list.push_back(ToPlainJSON(t));
  co_return writeJSON(Sorted({{"status", "ok"}, {"count", tasks.size()}, {"tasks", list}}));
}

asio::awaitable<Response> APIServer::handleA2ATaskCancel(Request r) {
  if (!a2aTaskSvc_) co_return disabled();
  auto body = decode(r, kTaskIDRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string id = body->Str("task_id");
  // The ID is copied into the call because the answer repeats it; moving it would leave task_id
  // empty there.
  auto res = co_await a2aTaskSvc_->CancelTask(r.ctx, id);
  if (!res) co_return errorObject(res.error());
  co_return writeJSON(Sorted({{"status", "canceled"}, {"task_id", id}}));
}

asio::awaitable<Response> APIServer::handleA2ATaskComplete(Request r) {
  if (!a2aTaskSvc_) co_return disabled();
  auto body = decode(r, kTaskIDRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string id = body->Str("task_id");
  // Success carries no task record, so the answer is made from the request's ID and a fixed
  // status.
  auto res = co_await a2aTaskSvc_->CompleteTask(r.ctx, id);
  if (!res) co_return errorObject(res.error());
  co_return writeJSON(Sorted({{"status", "completed"}, {"task_id", id}}));
}

// Puts the text in a single text part, the place where the built-in agent looks for it. An empty
// text still yields a part, so the message has one part in either case. The part pointer is owned
// by the message and needs no release.
v1::A2AMessage CreateTaskMessage(const std::string& role, const std::string& text) {
  v1::A2AMessage m;
  m.set_role(role);
  m.set_timestamp(NowMillis());
  auto* part = m.add_parts()->mutable_text_part();
  part->set_text(text);
  part->set_mime_type("text/plain");
  return m;
}

}  // namespace qov::api
