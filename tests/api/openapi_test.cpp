// The API document against the route table the service really builds: every
// route served is described and nothing else is, and the schemas hold every
// member the API's JSON forms write.
#include "api/openapi.hpp"

#include <gtest/gtest.h>

#include <set>

#include "api/api_routes.hpp"
#include "api/job_json.hpp"
#include "config/settings.hpp"
#include "host/service_routes.hpp"
#include "sequence/sequence_info.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::api::openapi_case {
namespace {

using Routes = std::set<std::string>;

// "METHOD /pattern" of every route the router serves.
Routes served(const http::Router& router) {
  // A set drops the order of registration, so the table and the document can be compared directly.
  Routes routes;
  for (const auto& route : router.list()) routes.insert(route.method + " " + route.pattern);
  return routes;
}

// Turns the document back into the form served() gives. OpenAPI keys methods in lower case, so
// "get" under "/health" becomes "GET /health".
Routes documented(const Json& document) {
  Routes routes;
  for (const auto& [path, operations] : document["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      std::string upper = method;
      // toupper is undefined for negative values, which a plain char can hold, hence the cast to
      // unsigned char.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      routes.insert(upper + " " + path);
    }
  }
  return routes;
}

// The service's table: the host's own routes and the API's, on a queue of
// its own in a temporary home.
class OpenApiRouteTableTest : public ::testing::Test {
 protected:
  // The order matters: HOME and TMPDIR point into the temporary folder before anything is built,
  // and the queue exists before add_api_routes, which is handed a reference to it.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("TMPDIR", home.path().string());
    // Plain default settings, so that the results do not depend on the machine running the tests.
    config::reset_settings_for_tests(config::Settings{});
    queue = std::make_unique<jobqueue::JobQueue>(io, home.path() / "jobs.db", clients);
    host::add_service_routes(router, (home.path() / "service.log").string());
    add_api_routes(router, io, *queue, clients, (home.path() / "service.log").string());
  }
  // The settings are shared by the whole process and would otherwise carry over into later tests.
  void TearDown() override { config::reset_settings_for_tests(); }

  // Members are destroyed from the bottom up: the router with its handlers goes before the queue,
  // the queue before the clients and io it was given, and the folder last.
  testing::TempDir home;
  testing::ScopedEnv env;
  asio::io_context io;
  ClientRegistry clients;
  std::unique_ptr<jobqueue::JobQueue> queue;
  http::Router router;
};

TEST_F(OpenApiRouteTableTest, EveryRouteServedIsDocumentedAndNoOther) {
  const Json document = openapi_document(router, 8765);
  // Equality of the sets works both ways: it fails for a served route without a description and
  // for a described route that is not served.
  EXPECT_EQ(served(router), documented(document));
  for (const auto& [path, operations] : document["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      SCOPED_TRACE(method + " " + path);
      EXPECT_FALSE(operation["summary"].get<std::string>().empty());
      // Each operation needs at least one success among its responses: a 2xx status or 101, the
      // answer that switches a connection to WebSocket.
      bool succeeds = false;
      for (const auto& [status, response] : operation["responses"].items())
        succeeds = succeeds || status.front() == '2' || status == "101";
      EXPECT_TRUE(succeeds) << "no successful answer described";
    }
  }
}

// Shows that the comparison above can fail: a route added without describe() is served but does
// not reach the document.
TEST_F(OpenApiRouteTableTest, ARouteAddedWithoutDescriptionIsMissingFromTheDocument) {
  router.add("GET", "/undescribed",
             [](http::Request&) -> Task<http::Response> { co_return http::Response::json({}); });
  Routes missing;
  const Routes in_document = documented(openapi_document(router, 8765));
  for (const auto& route : served(router))
    if (!in_document.contains(route)) missing.insert(route);
  // The whole set is compared, so the new route must be the only one missing.
  EXPECT_EQ(missing, Routes{"GET /undescribed"});
}

TEST_F(OpenApiRouteTableTest, ADescriptionWithoutItsRouteIsRefused) {
  // describe() needs a route with both the same method and the same pattern, so a description
  // cannot outlive its route unnoticed.
  EXPECT_THROW(router.describe("GET", "/gone", {.summary = "Not served"}), std::logic_error);
  EXPECT_THROW(router.describe("POST", "/ws", {.summary = "Wrong method"}), std::logic_error);
}

// Every "$ref" in `value`, as JSON pointers into the document.
void collect_refs(const Json& value, std::vector<std::string>& refs) {
  if (value.is_object()) {
    // Only a string counts as a reference; an object stored under the name "$ref" is just searched
    // like the other members.
    if (auto it = value.find("$ref"); it != value.end() && it->is_string())
      refs.push_back(it->get<std::string>());
    for (const auto& [key, member] : value.items()) collect_refs(member, refs);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_refs(item, refs);
  }
}

TEST_F(OpenApiRouteTableTest, EveryReferenceNamesASharedSchema) {
  const Json document = openapi_document(router, 8765);
  std::vector<std::string> refs;
  collect_refs(document, refs);
  // Without this, a document with no references at all would pass the loop unchecked.
  ASSERT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(ref.starts_with("#/"));
    // Dropping the "#" leaves a JSON pointer: "#/components/schemas/JobDetail" becomes
    // "/components/schemas/JobDetail".
    EXPECT_TRUE(document.contains(Json::json_pointer(ref.substr(1))));
  }
}

// A job with every optional member set, so each JSON form writes all it can.
jobqueue::JobData full_job() {
  // The values are arbitrary, as only member names are checked. A new optional member of JobData
  // has to be set here too, or the schema test may never see it written.
  jobqueue::JobData job;
  job.id = "job-1";
  job.file_path = "/media/clip.mov";
  job.file_name = "clip.mov";
  job.error = "failed";
  job.fps = 24.5;
  job.eta = "00:10";
  job.output_path = "/tmp/clip.mp4";
  job.output_size = 10;
  job.created_at = jobqueue::utc_now();
  job.completed_at = jobqueue::utc_now();
  job.settings = Json::object();
  job.overall.eta = 3.5;
  return job;
}

// A sequence as POST /detect-sequence answers it, with every optional member.
Json detected_sequence() {
  sequence::SequenceInfo found;
  found.suffix = ".exr";
  found.layers = {"beauty"};
  found.dpx_transfer = sequence::DpxTransfer::Log;
  found.error = "a frame is cut short";
  found.audio_tracks.push_back({"/media/a.wav", "wav", 4});
  Json answered = found.to_dict();
  // Added on top of what to_dict() returns, so the schema has to describe it as well.
  answered["startTimecode"] = "00:00:00:00";
  return answered;
}

// Pairs a schema's name in the document with JSON produced by the service's own code.
struct Form {
  const char* schema;
  Json written;
};

TEST_F(OpenApiRouteTableTest, SchemasHoldEveryMemberTheJsonFormsWrite) {
  const Json schemas = openapi_document(router, 8765)["components"]["schemas"];
  const Form forms[] = {
      {"JobSummary", job_summary(full_job(), 0)},
      {"JobDetail", job_detail(full_job(), 0)},
      {"QueueEntry", job_entry(full_job(), 0)},
      {"SequenceInfo", detected_sequence()},
      {"SettingsDocument", config::to_file_json(config::get_settings())},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.schema);
    const Json& schema = schemas[form.schema];
    // Checks both directions: every member written must be a property of the schema, and every
    // required one must be written. A described optional member that is not written passes.
    for (const auto& [key, value] : form.written.items())
      EXPECT_TRUE(schema["properties"].contains(key)) << "undocumented member " << key;
    for (const auto& key : schema.value("required", Json::array()))
      EXPECT_TRUE(form.written.contains(key.get<std::string>())) << "required but not written: " << key;
  }
}

}  // namespace
}  // namespace vexmoor::api::openapi_case
