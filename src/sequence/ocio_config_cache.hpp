#pragma once
// Parsed OpenColorIO configs kept between calls, and the files a job's
// processor reads. A config is parsed again when its file changes; when a
// LUT a processor reads changes, the library's own caches (its parsed LUTs
// and every config's processors) are dropped first, so the next processor
// reads the new file. For color_management.cpp only: OpenColorIO builds.
#if VEXMOOR_WITH_OCIO

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <OpenColorIO/OpenColorIO.h>

#include "sequence/color_management.hpp"

namespace vexmoor::sequence {

// A file as it is now: size and modification time; empty when it cannot be
// looked at.
std::string ocio_file_stamp(const std::string& path);

struct OcioLoadedConfig {
  OCIO_NAMESPACE::ConstConfigRcPtr config;
  std::string stamp;  // of the config file when it was read
  std::atomic<bool> processors_made = false;
  // What describe_color_config gives, made once per parse.
  std::mutex summary_mutex;
  std::shared_ptr<const ColorConfigSummary> summary;
};

// The config at `path`, parsed and validated, from the cache while its file
// is unchanged. Throws RuntimeFailure with the library's message.
std::shared_ptr<OcioLoadedConfig> ocio_config(const std::string& path);

// A config ready for one choice's processor: the files it reads (the config
// and every LUT its transforms resolve to) with their stamps, in one text
// that changes whenever one of them does.
struct OcioProcessorSource {
  std::shared_ptr<OcioLoadedConfig> loaded;
  std::string files_key;
};

// Drops the library's caches when a file the choice reads changed since it
// was last seen, so the processor made next reads it anew.
OcioProcessorSource ocio_processor_source(const ColorChoice& choice);

// The LUT and other files a processor from `input` to `display` / `view`
// reads, resolved through the config's search path; sorted, each once.
std::vector<std::string> ocio_files_read(const OCIO_NAMESPACE::Config& config, const std::string& input,
                                         const std::string& display, const std::string& view);

}  // namespace vexmoor::sequence

#endif
