#include "api/api_schemas.hpp"

// Named, so that a batch of the unity build keeps these apart from its
// other files' helpers.
namespace vexmoor::api::message_parts {
namespace {

namespace schema = http::schema;
using schema::constant;
using schema::count;
using schema::nullable;
using schema::ref;
using schema::sometimes;
using schema::text;

// A client message: the members the channel reads; others are ignored.
Json asks(const char* type, std::vector<schema::Member> members, std::string_view about) {
  members.insert(members.begin(), {"type", constant(type)});
  Json message = schema::open_record(members, about);
  message["title"] = type;
  return message;
}

// A message of the service: exactly these members, in this order.
Json tells(const char* type, std::vector<schema::Member> members, std::string_view about) {
  members.insert(members.begin(), {"type", constant(type)});
  Json message = schema::record(members, about);
  message["title"] = type;
  return message;
}

Json client_messages() {
  Json position = schema::integer("The place in the run order (0: next); beyond the end: last");
  position["minimum"] = 0;
  return schema::one_of(
      {asks("transcode",
            {{"filePath", text("A local path; missing or empty: answered with an error")},
             {"playlistId", text("Missing or empty: answered with an error")},
             {"settings", nullable(ref("JobSettings")), sometimes},
             {"jobId", text("The new job's id; a fresh one when absent or empty"), sometimes}},
            "Creates a job; answered with job_created"),
       asks("cancel", {{"jobId", text()}}, "Cancels a job; no answer beyond the progress broadcast"),
       asks("move_job", {{"jobId", text()}, {"position", std::move(position)}},
            "Moves a queued job; every client gets the new queue, a refusal is answered with an error"),
       asks("get_queue", {}, "Answered with the queue"), asks("ping", {}, "Answered with pong"),
       asks("get_auth_token", {}, "Answered with the token the service holds")},
      "What a client sends: one JSON object per text frame. Other types get no answer.");
}

Json replies() {
  return {
      tells("queue",
            {{"jobs", schema::array_of(ref("QueueEntry"), "Every job, newest first")},
             {"paused", schema::boolean()}},
            "The whole queue: on connecting, for get_queue, and after its order or pause changed"),
      tells("job_created", {{"jobId", text()}, {"status", constant("queued")}}, "Answers transcode"),
      tells("pong", {}, "Answers ping"),
      tells("auth_token", {{"token", nullable(text("null when no token is set"))}}, "Answers get_auth_token"),
      tells("error",
            {{"error",
              text("\"Invalid JSON\", \"Internal server error\", \"Missing filePath or playlistId\", ...")}},
            "A message could not be handled; only its sender gets this")};
}

Json job_changes() {
  return {tells("progress",
                {{"jobId", text()},
                 {"status", ref("JobStatus")},
                 {"progress", schema::integer()},
                 {"stage", ref("JobStage")},
                 {"fps", nullable(schema::number())},
                 {"eta", nullable(text())},
                 {"overallProgress", schema::integer()},
                 {"overallEta", nullable(schema::number("Seconds"))}},
                "A job changed (any status but complete and error), to every client"),
          tells("complete",
                {{"jobId", text()},
                 {"mediaId", nullable(text("The media service's task"))},
                 {"duration", nullable(schema::number())},
                 {"outputSize", nullable(schema::integer())}},
                "A job completed, to every client"),
          tells("error", {{"jobId", text()}, {"error", text()}},
                "A job failed, to every client; told from a refusal by its jobId")};
}

Json server_messages() {
  Json all = replies();
  for (Json& message : job_changes()) all.push_back(std::move(message));
  return {{"oneOf", std::move(all)},
          {"description", "What the service sends: one JSON object per text frame, named by its type"}};
}

}  // namespace
}  // namespace vexmoor::api::message_parts

namespace vexmoor::api {

Json websocket_schemas() {
  using namespace message_parts;
  return {{"ClientMessage", client_messages()}, {"ServerMessage", server_messages()}};
}

}  // namespace vexmoor::api
