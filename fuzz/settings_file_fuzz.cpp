// The configuration file. The input is written where the service looks for
// it and loaded; whatever was applied must save and load back unchanged, and
// the readers that convert preferences at use (CPU threads, image-sequence
// defaults) either convert or refuse with InvalidValueFailure.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "fuzz_support.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "transcoder/encoder_detection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexmoor;
  static const bool ready = (fuzz::prepare_process(), true);
  (void)ready;
  const std::filesystem::path path = config::get_config_path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const config::Settings loaded = config::load_settings();
  const config::Json applied = config::to_file_json(loaded);
  if (config::Json::parse(config::to_file_text(loaded)) != applied)
    fuzz::fail("file text does not read back");
  config::save_settings(loaded);
  if (config::to_file_json(config::load_settings()) != applied) fuzz::fail("saved settings load differently");

  for (const int processors : {1, 8}) {
    const int threads = transcoder::cpu_threads_for(loaded.cpu_threads, processors);
    if (threads < 1 || threads > processors) fuzz::fail("CPU threads outside 1..processors");
  }
  config::reset_settings_for_tests(loaded);
  try {
    (void)jobqueue::fill_sequence_settings(jobqueue::JobData{}, config::Json::object());
  } catch (const InvalidValueFailure&) {
  }
  config::reset_settings_for_tests();
  return 0;
}
