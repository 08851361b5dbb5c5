/*
 * Exercises the HTTP layer in-process, with no socket involved: routes are matched, exceptions are
 * turned into answers, and request bodies are parsed. Handlers are registered so that a match has
 * something to return, but none is ever called. The checks therefore rest on the returned status,
 * parameters and body.
 */
#include "host/http.hpp"

#include <gtest/gtest.h>

namespace vexmoor::http {
namespace {

Handler noop() {
  return [](Request&) -> Task<Response> { co_return Response::json({}); };
}

TEST(RouterTest, MatchesMethodsAndPathParameters) {
  Router router;
  router.add("GET", "/", noop());
  router.add("GET", "/job/{job_id}", noop());
  router.add("DELETE", "/job/{job_id}", noop());
  router.add("POST", "/job/{job_id}/retry", noop());
  router.add("DELETE", "/queue/completed", noop());

  struct Case {
    std::string method, path;
    int status;
    std::string job_id;
  };
  // 405 means the path fits a route registered under another method, as GET on /job/abc/retry
  // does; 404 means no route fits the path at all.
  const std::vector<Case> cases = {
      {"GET", "/", 200, ""},
      {"GET", "/job/job-123", 200, "job-123"},
      {"DELETE", "/job/abc", 200, "abc"},
      {"POST", "/job/abc/retry", 200, "abc"},
      {"PUT", "/job/abc", 405, ""},
      {"GET", "/job/abc/retry", 405, ""},
      {"GET", "/queue/completed", 405, ""},
      {"GET", "/job", 404, ""},
      {"GET", "/job/a/b/c", 404, ""},
      {"GET", "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.status, c.status);
    EXPECT_EQ(match.handler != nullptr, c.status == 200);
    if (!c.job_id.empty()) {
      EXPECT_EQ(match.params["job_id"], c.job_id);
    }
  }
}

TEST(RouterTest, FailuresMapToStatusesInOnePlace) {
  // The generic parameter keeps the concrete exception type, which make_exception_ptr needs
  // because it stores the static type of its argument.
  auto answer = [](auto failure) { return error_response(std::make_exception_ptr(failure)); };
  auto not_found = answer(HttpError(404, "Job not found"));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(Json::parse(not_found.body), Json::parse(R"({"detail": "Job not found"})"));

  auto invalid = answer(ValidationError({{"missing", {"body", "file_path"}, "Field required"}}));
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(Json::parse(invalid.body)["detail"][0]["loc"], Json::parse(R"(["body", "file_path"])"));

  auto crash = answer(std::runtime_error("boom"));
  EXPECT_EQ(crash.status, 500);
  // The exception's own text, "boom", must not reach the client.
  EXPECT_EQ(Json::parse(crash.body)["detail"], "Internal Server Error");
}

TEST(RouterTest, JsonObjectBodiesAreValidated) {
  EXPECT_EQ(parse_json_object(R"({"a": 1})")["a"], 1);
  // The last three are valid JSON but not objects, so parsing successfully is not enough.
  for (const char* bad : {"", "{", "[1, 2]", "\"text\"", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_json_object(bad), ValidationError);
  }
}

}  // namespace
}  // namespace vexmoor::http
