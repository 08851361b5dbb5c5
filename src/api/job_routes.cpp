/*
 * Maps the HTTP routes for jobs onto the job queue: each handler reads its input, calls the queue
 * and turns the result into JSON or an HttpError. The queue holds all the state; the handlers keep
 * nothing between requests. Routes that change run order or pause state, and cancelling, wait for
 * the queue to finish before they answer.
 */
#include "api/job_json.hpp"
#include "api/logs.hpp"
#include "api/routes.hpp"
#include "api/validation.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/system.hpp"

namespace vexmoor::api {
namespace {}  // namespace

// Every handler captures the queue by reference, so it must outlive the router.
void add_job_routes(http::Router& router, jobqueue::JobQueue& queue) {
  router.add("POST", "/transcode", [&queue](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    const std::string file_path = required_text(body, "file_path");
    const std::string playlist_id = required_text(body, "playlist_id");
    const auto settings = optional_object(body, "settings");
    LOG_INFO(routes_log(), "POST /transcode - file_path={}, playlist_id={}", file_path, playlist_id);
    // Checked before a job is made, and outside the try block below, so a missing file stays a 400
    // and is not turned into a 500.
    if (!platform::path_exists(file_path)) {
      LOG_ERROR(routes_log(), "File not found: {}", file_path);
      throw http::HttpError(400, "File not found: " + file_path);
    }
    std::string job_id;
    try {
      // Left-out settings become an empty object, so the queue gets an object either way.
      job_id = queue.add_job(file_path, playlist_id, std::nullopt, settings.value_or(Json::object()));
    } catch (const ServiceStopping&) {
      // This catch has to stand before the general one, which would otherwise answer a stopping
      // service as a failed job creation with status 500.
      throw;
    } catch (const std::exception& e) {
      LOG_ERROR(routes_log(), "Failed to create transcode job: {}", e.what());
      throw http::HttpError(500, e.what());
    }
    LOG_INFO(routes_log(), "Transcode job created: {}", job_id);
    co_return http::Response::json({{"job_id", job_id}, {"status", "queued"}});
  });

  router.add("GET", "/queue", [&queue](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(queue_listing(queue));
  });

  router.add("GET", "/job/{job_id}", [&queue](http::Request& request) -> Task<http::Response> {
    // The pointer belongs to the queue and is used up without a co_await in between, so no other
    // work on the loop can remove the job meanwhile. Keep it that way when adding steps.
    const auto* job = queue.get_job(request.path_params.at("job_id"));
    if (job == nullptr) throw http::HttpError(404, "Job not found");
    co_return http::Response::json(job_detail(*job, queue.queue_position(job->id)));
  });

  router.add("POST", "/job/{job_id}/move", [&queue](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    const std::uint64_t position = required_count(body, "position");
    const std::string job_id = request.path_params.at("job_id");
    // The queue tells an unknown job (404) from one that is no longer waiting (409), as a job may
    // have started since the client last saw the list.
    const auto moved = co_await queue.move_job(job_id, position);
    if (moved.result == jobqueue::JobQueue::MoveResult::NotFound) throw http::HttpError(404, "Job not found");
    if (moved.result == jobqueue::JobQueue::MoveResult::NotQueued)
      throw http::HttpError(409, "Only queued jobs can be moved");
    // Answers with the position the queue reports, not the number requested, so clients should
    // take theirs from here.
    co_return http::Response::json({{"success", true}, {"position", moved.position}});
  });

  router.add("POST", "/queue/pause", [&queue](http::Request&) -> Task<http::Response> {
    co_await queue.set_paused(true);
    co_return http::Response::json({{"success", true}, {"paused", true}});
  });

  router.add("POST", "/queue/resume", [&queue](http::Request&) -> Task<http::Response> {
    co_await queue.set_paused(false);
    co_return http::Response::json({{"success", true}, {"paused", false}});
  });

  router.add("DELETE", "/job/{job_id}", [&queue](http::Request& request) -> Task<http::Response> {
    // One false covers both an unknown id and a job that cannot be cancelled, hence the shared 404
    // text.
    if (!co_await queue.cancel_job(request.path_params.at("job_id")))
      throw http::HttpError(404, "Job not found or cannot be cancelled");
    co_return http::Response::json({{"success", true}});
  });

  router.add("POST", "/job/{job_id}/retry", [&queue](http::Request& request) -> Task<http::Response> {
    auto new_id = queue.retry_job(request.path_params.at("job_id"));
    if (!new_id) throw http::HttpError(404, "Job not found or cannot be retried");
    // A retry is known by a new id, which the client must use from then on to follow it.
    co_return http::Response::json({{"success", true}, {"newJobId", *new_id}});
  });

  router.add("DELETE", "/queue/completed", [&queue](http::Request&) -> Task<http::Response> {
    const std::size_t cleared = queue.clear_completed();
    co_return http::Response::json({{"success", true}, {"cleared", cleared}});
  });
}

}  // namespace vexmoor::api
