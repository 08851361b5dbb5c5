#pragma once
// The REST endpoints of the local API. Thin: each checks its input, calls the
// job queue or the settings, and answers JSON.
#include <filesystem>

#include "host/http.hpp"
#include "jobqueue/job_queue.hpp"

namespace vexmoor::api {

// Largest JSON body the endpoints read.
inline constexpr std::size_t MAX_JSON_BODY = 1024 * 1024;

// POST /transcode, GET /queue, GET and DELETE /job/{job_id},
// POST /job/{job_id}/retry, POST /job/{job_id}/move, POST /queue/pause,
// POST /queue/resume, DELETE /queue/completed.
void add_job_routes(http::Router& router, jobqueue::JobQueue& queue);
// POST /upload and POST /upload-debug.
void add_upload_routes(http::Router& router, jobqueue::JobQueue& queue);
// GET and PUT /settings, POST /auth/token.
void add_settings_routes(http::Router& router);
// POST /detect-sequence, POST /transcode-sequence, GET /sequence/codecs,
// GET /sequence/formats.
void add_sequence_routes(http::Router& router, asio::io_context& io, jobqueue::JobQueue& queue);
// OPTIONS and GET /health; `log_file` is reported as it is.
void add_health_routes(http::Router& router, asio::io_context& io, std::string log_file);

}  // namespace vexmoor::api
