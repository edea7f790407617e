// The OpenAPI 3.1 document of the route table, made from the table itself: paths, methods,
// query parameters and request records cannot disagree with what the server does.
#include <string>

#include "cmd/qovd/api/server.h"

namespace qov::api {

namespace {

// Builds a description of the API as a JSON tree from the route table. OpenAPIDocument walks the
// routes and has Operation describe each one; Operation uses FieldSchema for the body fields and
// PlainText for the refusals. Nothing is kept between calls, so each call builds a new document.
// The size limits and the wording of the refusals are literals here, so they have to be changed by
// hand when the server's change.
OrderedJSON FieldSchema(const FieldSpec& f) {
  OrderedJSON s;
  switch (f.type) {
    case FieldType::kString:
      s = {{"type", "string"}};
      break;
    case FieldType::kStringList:
      s = {{"type", "array"}, {"items", {{"type", "string"}}}};
      break;
    case FieldType::kRecord:
      s = {{"type", "object"}};
      break;
    case FieldType::kRecordList:
      s = {{"type", "array"}, {"items", {{"type", "object"}}}};
      break;
  }
  s["description"] = std::string(f.description);
  return s;
}

OrderedJSON PlainText(std::string_view description) {
  return {{"description", std::string(description)},
          {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

OrderedJSON Operation(const Route& r) {
  OrderedJSON op;
  op["operationId"] = std::string(r.handler);
  op["summary"] = std::string(r.summary);
  // The document lists one method per path, so these two keys tell the reader that others work as
  // well. OpenAPI allows keys of one's own only with the "x-" prefix.
  if (!r.post_only) {
    op["description"] = "Any HTTP method is served the same way.";
    op["x-any-method"] = true;
  }
  bool required_query = false;
  if (!r.query.empty()) {
    OrderedJSON params = OrderedJSON::array();
    for (const auto& q : r.query) {
      // Remembers whether at least one parameter is required; that alone gives a route without a
      // body its 400 answer below.
      required_query = required_query || q.required;
      params.push_back({{"name", std::string(q.name)},
                        {"in", "query"},
                        {"required", q.required},
                        {"description", std::string(q.description)},
                        {"schema", {{"type", "string"}}}});
    }
    op["parameters"] = std::move(params);
  }
  bool required_body = false;
  if (!r.body.empty()) {
    OrderedJSON props = OrderedJSON::object();
    OrderedJSON required = OrderedJSON::array();
    for (const auto& f : r.body) {
      props[std::string(f.name)] = FieldSchema(f);
      if (f.required) required.push_back(std::string(f.name));
    }
    // Has to be read before required is moved into the schema. When no field is required, the
    // schema gets no "required" key.
    required_body = !required.empty();
    OrderedJSON schema = {{"type", "object"},
                          {"description",
                           "Keys match regardless of letter case; other keys are ignored; "
                           "anything after the JSON value is not read."},
                          {"properties", std::move(props)}};
    if (required_body) schema["required"] = std::move(required);
    // A route with a request record is described as needing a body even if all its fields are
    // optional, since the handler decodes one.
    op["requestBody"] = {{"required", true},
                         {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
  }
  OrderedJSON responses;
  responses["200"] = {
      {"description", std::string(r.answer) +
                          ". Operation failures are {\"status\": \"error\", \"error\": text}."},
      {"content", {{"application/json", {{"schema", {{"type", std::string(r.answer_type)}}}}}}}};
  // A route with neither a body nor a required parameter has no input to refuse, so no 400 is
  // listed.
  if (!r.body.empty() || required_query) {
    std::string why = r.body.empty() ? "" : "invalid request (the body does not decode)";
    for (const auto& f : r.body) {
      if (f.required) why += ", or a required value is missing";
    }
    for (const auto& q : r.query) {
      // For /api/v1/group/info there is no body, so the text starts empty and becomes "group_id
      // required", the same words the handler answers with.
      if (q.required) why += (why.empty() ? "" : ", or ") + std::string(q.name) + " required";
    }
    responses["400"] = PlainText(why);
  }
  responses["403"] = PlainText("the Host or Origin header is not that of a local client");
  if (r.post_only) responses["405"] = PlainText("method not allowed (only POST)");
  responses["413"] = PlainText("request body over 8 MiB");
  responses["431"] = PlainText("request headers over 8 KiB");
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace

OrderedJSON OpenAPIDocument(const std::vector<Route>& routes, const std::string& server_url) {
  OrderedJSON paths = OrderedJSON::object();
  for (const auto& r : routes) {
    // Routes that take any method are listed under the method a client would use: POST when
    // they read a body, GET otherwise.
    const char* method = r.post_only || !r.body.empty() ? "post" : "get";
    // Each path gets an object with a single method. A second route with the same path would
    // replace the first here, while FindRoute would keep the first, so paths have to be unique.
    paths[std::string(r.path)] = {{method, Operation(r)}};
  }
  return {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "qovd local API"},
        {"version", "1"},
        {"description",
         "The node's local control surface. Answers are JSON with status 200; clients tell "
         "success from failure by the \"status\" value. Paths match exactly."}}},
      {"servers", OrderedJSON::array({{{"url", server_url}}})},
      {"paths", std::move(paths)},
  };
}

}  // namespace qov::api
