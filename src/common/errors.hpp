#pragma once
// The three kinds of failure the service tells apart. Callers catch the kind
// whose handling differs (the worker retries a runtime failure on the CPU
// encoder); everything else is caught at the top of each task.
#include <stdexcept>
#include <string>

namespace vexmoor {

// An FFmpeg run, an output check or a media-service request failed.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// FFmpeg not usable, or an input that does not exist.
struct FileNotFoundFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value that does not convert or is not allowed (a bad port, no token).
struct InvalidValueFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The service is shutting down and takes no new work; answered 503.
struct ServiceStopping : std::runtime_error {
  ServiceStopping() : std::runtime_error("The service is stopping") {}
};

}  // namespace vexmoor
