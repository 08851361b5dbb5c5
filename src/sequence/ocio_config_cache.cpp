/*
 * Loads OpenColorIO configs through a small cache and finds the files a colour choice reads, so
 * that an edited config or LUT is noticed without a restart. ocio_processor_source drives it: it
 * gets the config, walks its transforms to their files, stamps each file and compares the stamps
 * with those seen before. A changed stamp empties both OpenColorIO's caches and the one here. The
 * config cache and the table of seen stamps are shared by the whole process, each behind its own
 * mutex.
 */
#include "sequence/ocio_config_cache.hpp"

#if VEXMOOR_WITH_OCIO

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "platform/system.hpp"

namespace vexmoor::sequence {
namespace {

namespace OCIO = OCIO_NAMESPACE;
namespace fs = std::filesystem;

// Reaching the limit drops the least recently used config from the cache; callers still holding
// its shared_ptr keep it alive.
constexpr std::size_t OCIO_CONFIG_CACHE_ENTRIES = 4;

// Loading and validating are caught apart so the message tells an unreadable file from an
// inconsistent config. Both leave as RuntimeFailure.
OCIO::ConstConfigRcPtr ocio_parse_config(const std::string& path) {
  OCIO::ConstConfigRcPtr config;
  try {
    config = OCIO::Config::CreateFromFile(path.c_str());
  } catch (const OCIO::Exception& e) {
    throw RuntimeFailure(fmt::format("Cannot read OpenColorIO config {}: {}", path, e.what()));
  }
  try {
    config->validate();
  } catch (const OCIO::Exception& e) {
    throw RuntimeFailure(fmt::format("OpenColorIO config {} is not valid: {}", path, e.what()));
  }
  return config;
}

// Recently used configs by path, most recent first.
class OcioConfigCache {
 public:
  std::shared_ptr<OcioLoadedConfig> find(const std::string& path, const std::string& stamp) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == path; });
    // An entry with an outdated stamp counts as a miss and stays in the list until remember
    // replaces it.
    if (found == entries_.end() || found->second->stamp != stamp) return nullptr;
    // splice relinks the node without copying it, so the entry just found is now the front one.
    entries_.splice(entries_.begin(), entries_, found);
    return entries_.front().second;
  }
  void remember(const std::string& path, std::shared_ptr<OcioLoadedConfig> loaded) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the old entry first keeps one entry per path, which find relies on when it stops at
    // the first match.
    entries_.remove_if([&](const auto& e) { return e.first == path; });
    entries_.emplace_front(path, std::move(loaded));
    while (entries_.size() > OCIO_CONFIG_CACHE_ENTRIES) entries_.pop_back();
  }
  // Every parsed config holds processors made from the LUTs it read.
  void forget_all() {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<OcioLoadedConfig>>> entries_;
};

// The static is built on first use, which C++ makes safe across threads.
OcioConfigCache& ocio_config_cache() {
  static OcioConfigCache cache;
  return cache;
}

// The stamps of the files processors were last made from.
class OcioSeenFiles {
 public:
  // Records the stamps; true when one of the files was seen before with
  // another stamp.
  bool note(const std::vector<std::pair<std::string, std::string>>& stamps) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    // Goes through the whole list even after a change: stopping early would leave other new stamps
    // unrecorded, and the next call would report a change again.
    for (const auto& [path, stamp] : stamps) {
      // try_emplace leaves a known stamp in place, so a first sighting is recorded but is not a
      // change. A file that has since vanished has an empty stamp, which differs from its old one
      // and does count.
      auto [at, added] = seen_.try_emplace(path, stamp);
      if (!added && at->second != stamp) {
        changed = true;
        at->second = stamp;
      }
    }
    return changed;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> seen_;
};

OcioSeenFiles& ocio_seen_files() {
  static OcioSeenFiles seen;
  return seen;
}

// Follows the transforms a processor is made of to the files they read.
class OcioFileWalk {
 public:
  explicit OcioFileWalk(const OCIO::Config& config) : config_(config), context_(config.getCurrentContext()) {}

  void color_space(const std::string& name) {
    // The name is marked before its transforms are followed, so spaces that refer to each other
    // end the recursion. The prefix keeps a space, a look and a view transform of the same name
    // apart.
    if (name.empty() || !visited_.insert("space\n" + name).second) return;
    if (const auto space = config_.getColorSpace(name.c_str())) {
      // Both directions are followed, since a space may be the source or the destination of a
      // conversion and each direction can read a different file.
      transform(space->getTransform(OCIO::COLORSPACE_DIR_TO_REFERENCE));
      transform(space->getTransform(OCIO::COLORSPACE_DIR_FROM_REFERENCE));
    }
    if (const auto named = config_.getNamedTransform(name.c_str())) {
      transform(named->getTransform(OCIO::TRANSFORM_DIR_FORWARD));
      transform(named->getTransform(OCIO::TRANSFORM_DIR_INVERSE));
    }
  }

  void display_view(const std::string& display, const std::string& view) {
    if (!visited_.insert("view\n" + display + "\n" + view).second) return;
    std::string space = text(config_.getDisplayViewColorSpaceName(display.c_str(), view.c_str()));
    // A shared view can name this marker in place of a colour space, meaning the space called like
    // the display.
    if (space == OCIO::OCIO_VIEW_USE_DISPLAY_NAME) space = display;
    color_space(space);
    std::string view_transform = text(config_.getDisplayViewTransformName(display.c_str(), view.c_str()));
    // A view without one between the references uses the default.
    if (view_transform.empty()) view_transform = text(config_.getDefaultViewTransformName());
    this->view_transform(view_transform);
    looks(text(config_.getDisplayViewLooks(display.c_str(), view.c_str())));
  }

  std::vector<std::string> files() const { return {files_.begin(), files_.end()}; }

 private:
  // Building a std::string from a null pointer is undefined; null becomes an empty name, which the
  // lookups skip.
  static std::string text(const char* value) { return value ? value : ""; }

  void view_transform(const std::string& name) {
    if (name.empty() || !visited_.insert("view transform\n" + name).second) return;
    if (const auto found = config_.getViewTransform(name.c_str())) {
      transform(found->getTransform(OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE));
      transform(found->getTransform(OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE));
    }
  }

  // A look list: names with an optional +/- before each, between commas or colons.
  void looks(const std::string& list) {
    std::size_t at = 0;
    while (at < list.size()) {
      // The min turns "not found" into the list's end, so the last name needs no separator.
      // "+grade, -film:warm" yields grade, film and warm.
      const std::size_t end = std::min(list.find_first_of(",:", at), list.size());
      std::string name = list.substr(at, end - at);
      // The sign is dropped because both directions of the look are followed anyway. In a name of
      // only blanks and signs the min erases everything, and the empty rest is skipped.
      name.erase(0, std::min(name.find_first_not_of(" \t+-"), name.size()));
      name.erase(name.find_last_not_of(" \t") + 1);
      at = end + 1;
      if (name.empty() || !visited_.insert("look\n" + name).second) continue;
      if (const auto look = config_.getLook(name.c_str())) {
        transform(look->getTransform());
        transform(look->getInverseTransform());
        // A look is applied in its process space, so converting to that space can read files too.
        color_space(text(look->getProcessSpace()));
      }
    }
  }

  void transform(const OCIO::ConstTransformRcPtr& transform) {
    // A space or look may define one direction only, leaving the other null.
    if (!transform) return;
    if (const auto file = OCIO::DynamicPtrCast<const OCIO::FileTransform>(transform)) {
      add_file(text(file->getSrc()));
    } else if (const auto group = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(transform)) {
      // Groups nest, so each member goes through this same function; transform types outside this
      // chain add no files.
      for (int i = 0; i < group->getNumTransforms(); ++i) this->transform(group->getTransform(i));
    } else if (const auto between = OCIO::DynamicPtrCast<const OCIO::ColorSpaceTransform>(transform)) {
      color_space(text(between->getSrc()));
      color_space(text(between->getDst()));
    } else if (const auto shown = OCIO::DynamicPtrCast<const OCIO::DisplayViewTransform>(transform)) {
      color_space(text(shown->getSrc()));
      display_view(text(shown->getDisplay()), text(shown->getView()));
    } else if (const auto look = OCIO::DynamicPtrCast<const OCIO::LookTransform>(transform)) {
      color_space(text(look->getSrc()));
      color_space(text(look->getDst()));
      looks(text(look->getLooks()));
    }
  }

  void add_file(const std::string& source) {
    if (source.empty()) return;
    try {
      // Resolves search paths and context variables to the real file. The set drops repeats and
      // sorts, so the result does not depend on the order of the walk.
      files_.insert(context_->resolveFileLocation(source.c_str()));
    } catch (const OCIO::Exception&) {
      // Not found: making the processor says so.
    }
  }

  // Held by reference: the config must outlive the walk.
  const OCIO::Config& config_;
  OCIO::ConstContextRcPtr context_;
  std::set<std::string> visited_;
  std::set<std::string> files_;
};

}  // namespace

// Size and modification time stand for the contents, which are not read. Empty when either cannot
// be had, which ocio_config takes as "do not cache".
std::string ocio_file_stamp(const std::string& path) {
  const fs::path file = platform::path_from_utf8(path);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return {};
  const fs::file_time_type modified = fs::last_write_time(file, error);
  if (error) return {};
  return fmt::format("{} {}", size, modified.time_since_epoch().count());
}

std::shared_ptr<OcioLoadedConfig> ocio_config(const std::string& path) {
  // Stamped before parsing: if the file changes in between, the entry carries the old stamp and
  // the next call parses again.
  const std::string stamp = ocio_file_stamp(path);
  if (!stamp.empty()) {
    if (auto cached = ocio_config_cache().find(path, stamp)) return cached;
  }
  auto loaded = std::make_shared<OcioLoadedConfig>();
  loaded->config = ocio_parse_config(path);
  loaded->stamp = stamp;
  // A file that cannot be looked at is parsed again next time.
  if (!stamp.empty()) ocio_config_cache().remember(path, loaded);
  return loaded;
}

std::vector<std::string> ocio_files_read(const OCIO::Config& config, const std::string& input,
                                         const std::string& display, const std::string& view) {
  OcioFileWalk walk(config);
  walk.color_space(input);
  walk.display_view(display, view);
  return walk.files();
}

OcioProcessorSource ocio_processor_source(const ColorChoice& choice) {
  OcioProcessorSource source{ocio_config(choice.config_path), {}};
  // The config itself is stamped with its files, using the stamp it was loaded under rather than a
  // fresh one.
  std::vector<std::pair<std::string, std::string>> stamps{{choice.config_path, source.loaded->stamp}};
  for (const std::string& file :
       ocio_files_read(*source.loaded->config, choice.input_color_space, choice.display, choice.view))
    stamps.emplace_back(file, ocio_file_stamp(file));
  if (ocio_seen_files().note(stamps)) {
    // OpenColorIO keeps the contents of files it has read, so without this a new processor would
    // be built from the old LUT.
    OCIO::ClearAllCaches();
    // source.loaded survives this through its own shared_ptr. If processors were made from it, it
    // is parsed anew; if not, it goes back into the emptied cache.
    ocio_config_cache().forget_all();
    // A config no processor was made from yet holds no old LUT.
    if (source.loaded->processors_made)
      source.loaded = ocio_config(choice.config_path);
    else if (!source.loaded->stamp.empty())
      ocio_config_cache().remember(choice.config_path, source.loaded);
  }
  // Marked here, before the caller makes its processor, so the next change of a file replaces this
  // config instead of reusing it.
  source.loaded->processors_made = true;
  // Each file adds its path and stamp on separate lines, so an edited LUT gives a different key
  // even though the choice is the same.
  for (const auto& [path, stamp] : stamps) source.files_key += fmt::format("{}\n{}\n", path, stamp);
  return source;
}

}  // namespace vexmoor::sequence

#endif
