#pragma once
// The last look at a transcoded movie before it is delivered: an encode that
// stopped early (a full disk, a killed encoder that still exited 0) must
// never reach the media service as if it were complete.
#include <optional>
#include <string>

#include "common/asio.hpp"

namespace vexmoor::transcoder {

// How far a movie may fall short of its expected length: one frame at `fps`,
// and never less than 0.1 s (frame rates and container timestamps round).
double duration_tolerance(std::optional<double> fps);

// Probes the movie at `path` and throws RuntimeFailure unless it has a
// video stream ("The transcoded movie has no video stream") and lasts at
// least `expected_seconds` less the tolerance ("The transcoded movie is
// shorter than expected: {got} s of {want} s"). An unknown expected length
// (0 or less) checks the video stream only.
Task<void> check_transcoded_movie(asio::io_context& io, std::string path, double expected_seconds,
                                  std::optional<double> fps);

}  // namespace vexmoor::transcoder
