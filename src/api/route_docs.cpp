/*
 * Builds the descriptions that the API document shows for the REST routes and the WebSocket. Small
 * helpers hold the answers that several routes share, one function per route puts together its
 * RouteDoc, and describe_api_routes attaches each to the method and pattern it was registered
 * with. The functions keep no state and return fresh values. The texts repeat what the handlers
 * answer, and nothing here compares the two, so a change to a handler's checks, messages or
 * members needs the same change here.
 */
#include "api/route_docs.hpp"

#include <fmt/format.h>

#include "api/routes.hpp"
#include "host/json_schema.hpp"

// Named, so that a batch of the unity build keeps these apart from its
// other files' helpers.
namespace vexmoor::api::route_parts {
namespace {

namespace schema = http::schema;
using http::RouteDoc;
using Json = nlohmann::ordered_json;
using schema::answer;
using schema::constant;
using schema::count;
using schema::nullable;
using schema::ref;
using schema::refusal;
using schema::sometimes;
using schema::text;

// Leaves the body's third member, whether it is required, at its default; upload_debug is the one
// that sets it to false.
RouteDoc::Body json_body(Json body_schema) {
  return {"application/json", std::move(body_schema)};
}

// What every route that reads a JSON object body may answer before its own work.
std::vector<RouteDoc::Answer> with_json_body(std::vector<RouteDoc::Answer> answers) {
  // Added after the route's own answers. The document joins cases of one status in list order, so
  // for POST /transcode the 400 reads "File not found" first and the malformed body second.
  answers.push_back(refusal(400, "\"Malformed or incomplete request body\""));
  // Formatted from the limit the handlers pass to read_body, so text and check stay in step: 1024
  // * 1024 shows as "over 1048576 bytes".
  answers.push_back(refusal(413, fmt::format("\"Request body too large\": over {} bytes", MAX_JSON_BODY)));
  answers.push_back(
      schema::invalid_request("Not a JSON object, a required member missing, or a member of another type"));
  return answers;
}

// The success flag goes in front of the members given: for a move the record is success, then
// position. It is a constant true because failures are described as refusals with their own
// status, not as success: false.
RouteDoc::Answer success(std::vector<schema::Member> more = {}) {
  more.insert(more.begin(), schema::Member{"success", constant(true)});
  return answer(200, "Done", schema::record(more));
}

// For the routes that queue a job. The schema is a reference by name, so TranscodeResponse has to
// exist among the document's components; the same holds for each ref() below.
RouteDoc::Answer created(std::string_view when) {
  return answer(200, std::string(when), ref("TranscodeResponse"));
}

// Belongs to the routes that create a job: both transcodes, the upload and the retry. Moving,
// cancelling or clearing jobs does not list it.
RouteDoc::Answer stopping() {
  return refusal(503, "\"The service is stopping\": it takes no new jobs");
}

std::vector<RouteDoc::Parameter> job_id() {
  // The name must equal the one in the pattern's braces, or the document drops this description.
  // The null schema stands for plain text.
  return {{"job_id", "The job's id (\"job-\" and 12 hexadecimal digits, or the id a client chose)", nullptr}};
}

// The settings are both nullable and marked sometimes, so a client may leave them out or send
// null. The 500 listed here is joined with the server-wide one, so the document shows both cases
// under one status.
RouteDoc transcode() {
  return {
      .summary = "Queue a video file by its local path",
      .body = json_body(schema::open_record({{"file_path", text("The video file, or a folder")},
                                             {"playlist_id", text("The playlist that receives the result")},
                                             {"settings", nullable(ref("JobSettings")), sometimes}})),
      .answers =
          with_json_body({created("The job is queued"), refusal(400, "\"File not found: {file_path}\""),
                          refusal(500, "The job could not be created: the failure's message"), stopping()})};
}

RouteDoc queue() {
  return {.summary = "Every job, newest first", .answers = {answer(200, "The queue", ref("QueueListing"))}};
}

RouteDoc job() {
  return {.summary = "One job in detail",
          .path = job_id(),
          .answers = {answer(200, "The job", ref("JobDetail")), refusal(404, "\"Job not found\"")}};
}

// The position appears twice with different meanings: the request names the place wanted, the
// answer the place the job got. They differ when the wanted place lies beyond the end.
RouteDoc move_job() {
  return {.summary = "Move a queued job to another place in the run order",
          .about = "Every WebSocket client gets the new queue.",
          .path = job_id(),
          .body = json_body(
              schema::open_record({{"position", count("The place wanted (0: next); beyond the end: last")}})),
          .answers = with_json_body({success({{"position", count("The place the job now has")}}),
                                     refusal(404, "\"Job not found\""),
                                     refusal(409, "\"Only queued jobs can be moved\"")})};
}

// Serves two routes. The flag picks the summary and is also the constant in the answer, so
// /queue/pause is described as answering paused: true and /queue/resume as paused: false.
RouteDoc pause_queue(bool paused) {
  return {.summary = paused ? "Hold the worker before the next job (the running one goes on)"
                            : "Let the worker start jobs again",
          .answers = {success({{"paused", constant(paused)}})}};
}

RouteDoc cancel_job() {
  return {.summary = "Cancel a job",
          .path = job_id(),
          .answers = {success(), refusal(404, "\"Job not found or cannot be cancelled\"")}};
}

// The old job is not revived: the answer carries the id of a new one, which a client must use from
// then on. Because a job is created, the stopping refusal applies here, unlike in cancel_job.
RouteDoc retry_job() {
  return {.summary = "Replace a failed or cancelled job by a new queued one",
          .path = job_id(),
          .answers = {success({{"newJobId", text()}}), refusal(404, "\"Job not found or cannot be retried\""),
                      stopping()}};
}

RouteDoc clear_completed() {
  return {.summary = "Remove finished jobs",
          .answers = {success({{"cleared", count("How many jobs were removed")}})}};
}

// The body is a form, not JSON, so with_json_body does not fit and the 400, 413 and validation
// cases are listed here. Both file and file_path are marked sometimes; that at least one must be
// given is said by a 400 answer, not by the schema.
RouteDoc upload() {
  Json file = text("The video's bytes, with its file name");
  // The way OpenAPI 3.1 marks raw bytes in a string schema. It is set on a copy, before the member
  // is moved into the form.
  file["contentMediaType"] = "application/octet-stream";
  const Json form = schema::open_record(
      {{"file", std::move(file), sometimes},
       {"playlist_id", text()},
       {"project_id", text(), sometimes},
       {"file_path", text("A local path; when not empty it wins over file, which is then not saved"),
        sometimes},
       {"settings", text("Job settings as JSON text (JobSettings); text that is not JSON counts as none"),
        sometimes}});
  return {.summary = "Queue a video by its local path or by its bytes",
          .body = RouteDoc::Body{"multipart/form-data", form},
          .answers = {created("The job is queued"), refusal(400, "\"File not found: {file_path}\""),
                      refusal(400, "\"Either 'file' (upload) or 'file_path' (local path) must be provided\""),
                      refusal(400, "\"Invalid multipart form: ...\" or \"settings must be a JSON object\""),
                      refusal(413, "\"Form field '{name}' is too large\""),
                      schema::invalid_request("playlist_id is missing"),
                      refusal(500, "The file could not be saved or the job created"), stopping()}};
}

// Both outcomes answer 200, so the status member tells them apart: "ok" comes with form_keys,
// "error" with the reason. The body accepts any form and may be missing, since an unreadable one
// is a result here and not a refusal.
RouteDoc upload_debug() {
  const Json read =
      schema::record({{"status", constant("ok")},
                      {"content_type", text()},
                      {"form_keys", schema::array_of(text(), "Field names in the order received")}});
  const Json unread =
      schema::record({{"status", constant("error")}, {"content_type", text()}, {"error", text()}});
  return {.summary = "Echo the field names of a multipart form",
          .body = RouteDoc::Body{"multipart/form-data", schema::any(), false},
          .answers = {
              answer(200, "The names, or why the form could not be read", schema::one_of({read, unread}))}};
}

RouteDoc get_settings() {
  return {.summary = "The user's settings",
          .answers = {answer(200, "The settings", ref("SettingsDocument"))}};
}

// The 500 does not mean that nothing happened: the new values are already in use and only the
// saving failed, so they are lost when the service stops.
RouteDoc put_settings() {
  return {.summary = "Change the user's settings and save them",
          .body = json_body(ref("SettingsUpdate")),
          .answers = with_json_body(
              {success(),
               refusal(500, "\"Settings not saved: ...\"; the change holds until the service stops")})};
}

// The token is not marked sometimes: clearing it takes an empty string, and leaving the member out
// is a validation error.
RouteDoc auth_token() {
  return {.summary = "Replace the media service's bearer token until the service stops",
          .body = json_body(schema::open_record({{"token", text("Empty: no token")}})),
          .answers = with_json_body({success()})};
}

// An empty list is an answer for a folder only; for a file the handler refuses with 400 instead.
// The handler adds startTimecode and, with a colour config, ocioColorSpace to each entry, so the
// SequenceInfo schema has to allow for them.
RouteDoc detect_sequence() {
  return {
      .summary = "The image sequences at a frame file or in a folder",
      .body = json_body(schema::open_record({{"path", text("A frame file or a folder")}})),
      .answers = with_json_body({answer(200, "The sequences found (a folder may have none)",
                                        schema::record({{"sequences", schema::array_of(ref("SequenceInfo"))},
                                                        {"count", count("")}})),
                                 refusal(400, "\"Path not found: {path}\""),
                                 refusal(400, "\"No image sequence detected at this path\" (a file)"),
                                 refusal(500, "Detection or probing failed: the failure's message")})};
}

// Validation problems come from two places and are joined under one status: the shape of the body,
// from with_json_body, and settings values that have the right shape but cannot be used, listed
// here.
RouteDoc transcode_sequence() {
  const Json request = schema::open_record({{"path", text("A frame file or a folder of frames")},
                                            {"playlist_id", text()},
                                            {"project_id", nullable(text()), sometimes},
                                            {"settings", nullable(ref("SequenceSettings")), sometimes}});
  return {
      .summary = "Queue an image sequence as a movie",
      .body = json_body(request),
      .answers = with_json_body(
          {created("The job is queued"),
           refusal(400, "\"Path not found: {path}\" or \"No image sequence detected at this path\""),
           refusal(400, "The frames cannot be decoded, or the OpenColorIO config cannot be read"),
           schema::invalid_request("A settings value the transcode cannot use (loc: body, settings, key)"),
           refusal(500, "The job could not be created: the failure's message"), stopping()})};
}

RouteDoc sequence_codecs() {
  return {.summary = "The codecs of image-sequence movies",
          .answers = {answer(200, "The codecs by key", ref("SequenceCodecs"))}};
}

// No refusal is listed because the handler answers 200 even when colour management is missing, no
// config is set or the config cannot be read. The ColorConfig schema therefore has to cover these
// shapes as well as the full summary.
RouteDoc sequence_colorspaces() {
  return {.summary = "What the active OpenColorIO config offers",
          .answers = {answer(200, "The config's colour spaces and displays, or why there are none",
                             ref("ColorConfig"))}};
}

RouteDoc sequence_formats() {
  return {.summary = "The frame and audio file extensions sequences are made of",
          .answers = {answer(200, "The extensions, sorted", ref("SequenceFormats"))}};
}

RouteDoc health_options() {
  return {.summary = "Answer a plain OPTIONS request (CORS preflights get the CORS answer)",
          .answers = {answer(200, "Always", schema::record({{"status", constant("ok")}}))}};
}

// The status stays "ok" and the answer 200 even when FFmpeg is not found, so a client that wants
// to know whether transcoding can work has to read the ffmpeg member.
RouteDoc health() {
  const Json health = schema::record(
      {{"status", constant("ok")},
       {"ffmpeg", schema::boolean("Whether the configured FFmpeg path exists")},
       {"ffmpeg_path", text("Empty when not configured")},
       {"gpu",
        nullable(text("The hardware encoder's kind (nvenc, videotoolbox, qsv, amf, vaapi); null: CPU"))},
       {"gpu_encoder", text("The encoder, such as libx264")},
       {"port", schema::integer()},
       {"log_file", text()},
       {"authenticated", schema::boolean("Whether a bearer token is set")}});
  return {.summary = "Whether the service is ready: FFmpeg, encoder, port, log, token",
          .about = "Runs the hardware encoder detection on every call: it can take seconds.",
          .answers = {answer(200, "Always", health)}};
}

// OpenAPI has no place for WebSocket messages, so their schemas travel in an "x-" extension, which
// the document copies into the operation. The 101 answer has a null schema and is shown with a
// description but no content.
RouteDoc websocket() {
  RouteDoc doc{.summary = "The live channel: the queue on connecting, then every job change",
               .about =
                   "A WebSocket: messages are JSON objects in text frames, described by "
                   "x-websocket-messages (ClientMessage, ServerMessage).",
               .answers = {{101, "Switching to the WebSocket protocol", nullptr},
                           refusal(400, "\"WebSocket upgrade required\"")}};
  doc.extensions["x-websocket-messages"] = {{"client", ref("ClientMessage")},
                                            {"server", ref("ServerMessage")}};
  return doc;
}

}  // namespace
}  // namespace vexmoor::api::route_parts

namespace vexmoor::api {

// Call it after the routes are added, since describing an unregistered one throws. Method and
// pattern must match the registration, including the names in braces. The order of the calls does
// not shape the document, which follows the router's listing.
void describe_api_routes(http::Router& router) {
  using namespace route_parts;
  router.describe("POST", "/transcode", transcode());
  router.describe("GET", "/queue", queue());
  router.describe("GET", "/job/{job_id}", job());
  router.describe("POST", "/job/{job_id}/move", move_job());
  router.describe("POST", "/queue/pause", pause_queue(true));
  router.describe("POST", "/queue/resume", pause_queue(false));
  router.describe("DELETE", "/job/{job_id}", cancel_job());
  router.describe("POST", "/job/{job_id}/retry", retry_job());
  router.describe("DELETE", "/queue/completed", clear_completed());
  router.describe("POST", "/upload", upload());
  router.describe("POST", "/upload-debug", upload_debug());
  router.describe("GET", "/settings", get_settings());
  router.describe("PUT", "/settings", put_settings());
  router.describe("POST", "/auth/token", auth_token());
  router.describe("POST", "/detect-sequence", detect_sequence());
  router.describe("POST", "/transcode-sequence", transcode_sequence());
  router.describe("GET", "/sequence/codecs", sequence_codecs());
  router.describe("GET", "/sequence/colorspaces", sequence_colorspaces());
  router.describe("GET", "/sequence/formats", sequence_formats());
  router.describe("OPTIONS", "/health", health_options());
  router.describe("GET", "/health", health());
  router.describe("GET", "/ws", websocket());
}

}  // namespace vexmoor::api
