/*
 * Turns a colour request into a checked conversion from an input space to a display and view, and
 * carries it out with OpenColorIO. resolve_color_choice settles the names and the movie's colour
 * tags. The resulting ColorChoice then feeds either bake_display_lut, which writes a LUT file for
 * FFmpeg, or make_display_processor, which converts float pixels in memory. Baked texts are shared
 * across threads through a small locked cache. In a build without OpenColorIO the same functions
 * exist, but those that need the library throw.
 */
#include "sequence/color_management.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "platform/system.hpp"
#include "sequence/display_tags.hpp"
#include "sequence/logs.hpp"
#include "sequence/ocio_config_cache.hpp"

#if VEXMOOR_WITH_OCIO
#include <OpenColorIO/OpenColorIO.h>
#endif

namespace vexmoor::sequence {

// The explicit setting wins over the OCIO environment variable. An empty value counts as unset in
// both places.
std::optional<std::string> active_color_config(const std::string& setting) {
  if (!setting.empty()) return setting;
  std::optional<std::string> from_env = platform::env("OCIO");
  if (from_env && !from_env->empty()) return from_env;
  return std::nullopt;
}

#if VEXMOOR_WITH_OCIO

namespace OCIO = OCIO_NAMESPACE;

namespace {

namespace fs = std::filesystem;

// The lattice FFmpeg's lut3d interpolates: 65 points a side.
constexpr int OCIO_LATTICE_SIZE = 65;
// The scene-linear shaper: log2 from black to 64 (six stops over diffuse
// white), offset by 2^-8 so that black stays finite. FFmpeg's cinespace
// reader interpolates between pre-LUT nodes without dividing by their
// spacing, so a value lands close to the node below it: with 1024 nodes
// that is up to half an 8-bit code on the display, with 4096 a sixth.
constexpr int OCIO_SHAPER_NODES = 4096;
constexpr double OCIO_SHAPER_MAX = 64.0;
// The 8.0 in the two shaper functions below is this offset's negative log2, so they must change
// together with it.
constexpr double OCIO_SHAPER_OFFSET = 1.0 / 256.0;
// Each entry holds a whole LUT text with 65*65*65 = 274,625 lattice lines, hence the small limit.
constexpr std::size_t OCIO_BAKE_CACHE_ENTRIES = 4;

std::string ocio_join(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// Counting and indexing cover the config's active spaces only, whereas a lookup by name also finds
// inactive ones. A space may therefore be accepted by name and still not appear in this list.
std::vector<std::string> ocio_color_space_names(const OCIO::Config& config) {
  std::vector<std::string> names;
  for (int i = 0; i < config.getNumColorSpaces(); ++i) names.emplace_back(config.getColorSpaceNameByIndex(i));
  return names;
}

std::vector<std::string> ocio_display_names(const OCIO::Config& config) {
  std::vector<std::string> names;
  for (int i = 0; i < config.getNumDisplays(); ++i) names.emplace_back(config.getDisplay(i));
  return names;
}

std::vector<std::string> ocio_view_names(const OCIO::Config& config, const std::string& display) {
  std::vector<std::string> names;
  for (int i = 0; i < config.getNumViews(display.c_str()); ++i)
    names.emplace_back(config.getView(display.c_str(), i));
  return names;
}

// The colour space a name, alias or role stands for; empty when unknown.
std::string ocio_canonical_space(const OCIO::Config& config, const std::string& name) {
  const OCIO::ConstColorSpaceRcPtr space = config.getColorSpace(name.c_str());
  return space ? std::string(space->getName()) : std::string();
}

// Tries the file rules, then the role that fits the frames' encoding, then the default role. A
// role the config does not define gives an empty name and falls through to the next step. An empty
// result means that nothing applied, and the caller reports it.
std::string ocio_default_input_space(const OCIO::Config& config, const std::string& frame_path,
                                     bool is_linear, bool is_log) {
  // The default rule matches any path. Taking its answer here would mean that the linear and log
  // flags were never looked at.
  if (!config.filepathOnlyMatchesDefaultRule(frame_path.c_str())) {
    const std::string by_rule =
        ocio_canonical_space(config, config.getColorSpaceFromFilepath(frame_path.c_str()));
    if (!by_rule.empty()) return by_rule;
  }
  if (is_linear) {
    const std::string space = ocio_canonical_space(config, OCIO::ROLE_SCENE_LINEAR);
    if (!space.empty()) return space;
  }
  if (is_log) {
    const std::string space = ocio_canonical_space(config, OCIO::ROLE_COMPOSITING_LOG);
    if (!space.empty()) return space;
  }
  return ocio_canonical_space(config, OCIO::ROLE_DEFAULT);
}

// The width of the shaper in stops, from log2(1/256) = -8 up to log2(64 + 1/256): about 14.0001.
double ocio_shaper_range() {
  return std::log2(OCIO_SHAPER_MAX + OCIO_SHAPER_OFFSET) + 8.0;
}

// Linear light at shaper position u (0..1).
double ocio_shaper_linear(double u) {
  // Both ends are returned exactly, so that rounding cannot shift black or the maximum.
  if (u <= 0.0) return 0.0;
  if (u >= 1.0) return OCIO_SHAPER_MAX;
  // The midpoint u = 0.5 gives 2^(7.00004 - 8) - 1/256, about 0.496.
  return std::exp2(u * ocio_shaper_range() - 8.0) - OCIO_SHAPER_OFFSET;
}

// One channel's pre-LUT: node count, input values, output values.
void ocio_write_prelut(fmt::memory_buffer& out, bool scene_linear) {
  // Input that is not scene-linear indexes the lattice directly over 0 to 1, so a two-node
  // identity is enough.
  if (!scene_linear) {
    fmt::format_to(std::back_inserter(out), "2\n0 1\n0 1\n");
    return;
  }
  // The first row holds linear light and the second the position 0 to 1 it maps to, which makes
  // this the inverse of ocio_shaper_linear. Both rows must step by the same i / (nodes - 1): the
  // last node then pairs 64 with 1.
  fmt::format_to(std::back_inserter(out), "{}\n", OCIO_SHAPER_NODES);
  for (int i = 0; i < OCIO_SHAPER_NODES; ++i)
    fmt::format_to(std::back_inserter(out), "{}{:.7g}", i ? " " : "",
                   ocio_shaper_linear(static_cast<double>(i) / (OCIO_SHAPER_NODES - 1)));
  out.push_back('\n');
  for (int i = 0; i < OCIO_SHAPER_NODES; ++i)
    fmt::format_to(std::back_inserter(out), "{}{:.7g}", i ? " " : "",
                   static_cast<double>(i) / (OCIO_SHAPER_NODES - 1));
  out.push_back('\n');
}

// Samples the conversion on a cube of input values and returns the result as the text of a
// cineSpace LUT. The pre-LUT turns a pixel into a lattice position, and the coordinates below turn
// that position back into the pixel's value. Both must follow choice.scene_linear, or colours
// would be looked up at the wrong place.
std::string ocio_bake_text(const ColorChoice& choice, const OCIO::Config& config) {
  OCIO::ConstCPUProcessorRcPtr cpu;
  // The library's own exceptions stay inside this function; callers see a RuntimeFailure that
  // names the space, display and view.
  try {
    cpu = config
              .getProcessor(choice.input_color_space.c_str(), choice.display.c_str(), choice.view.c_str(),
                            OCIO::TRANSFORM_DIR_FORWARD)
              ->getDefaultCPUProcessor();
  } catch (const OCIO::Exception& e) {
    throw RuntimeFailure(fmt::format("OpenColorIO cannot convert {} for {} / {}: {}",
                                     choice.input_color_space, choice.display, choice.view, e.what()));
  }

  constexpr int size = OCIO_LATTICE_SIZE;
  std::vector<float> coordinate(size);
  for (int i = 0; i < size; ++i) {
    // Index 32 of 0 to 64 is position 0.5: the value 0.5 itself, or about 0.496 in linear light
    // through the shaper.
    const double u = static_cast<double>(i) / (size - 1);
    coordinate[i] = static_cast<float>(choice.scene_linear ? ocio_shaper_linear(u) : u);
  }
  // Red fastest, then green, then blue: the order the file lists them.
  std::vector<float> lattice(static_cast<std::size_t>(size) * size * size * 3);
  std::size_t at = 0;
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r) {
        lattice[at++] = coordinate[r];
        lattice[at++] = coordinate[g];
        lattice[at++] = coordinate[b];
      }
  try {
    // The lattice is presented as an image one pixel high with three channels and converted in
    // place, so the order of the entries survives for the writing loop below.
    OCIO::PackedImageDesc image(lattice.data(), static_cast<long>(size) * size * size, 1, 3);
    cpu->apply(image);
  } catch (const OCIO::Exception& e) {
    throw RuntimeFailure(fmt::format("OpenColorIO cannot bake {} for {} / {}: {}", choice.input_color_space,
                                     choice.display, choice.view, e.what()));
  }

  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "CSPLUTV100\n3D\n\n");
  // The format wants a pre-LUT for each channel; all three are the same.
  for (int channel = 0; channel < 3; ++channel) ocio_write_prelut(out, choice.scene_linear);
  fmt::format_to(std::back_inserter(out), "\n{0} {0} {0}\n", size);
  for (std::size_t i = 0; i < lattice.size(); i += 3)
    fmt::format_to(std::back_inserter(out), "{:.7g} {:.7g} {:.7g}\n", lattice[i], lattice[i + 1],
                   lattice[i + 2]);
  return fmt::to_string(out);
}

// The cache key: every input of the bake, the files it reads as they are now.
std::string ocio_bake_key(const ColorChoice& choice, const OcioProcessorSource& source) {
  // scene_linear belongs in the key because the same names bake to a different text with the
  // shaper. The colour tags and the target folder do not affect the text and are left out.
  return fmt::format("{}{}\n{}\n{}\n{}", source.files_key, choice.input_color_space, choice.display,
                     choice.view, choice.scene_linear);
}

// Recent bakes, most recent first; baking runs on helper threads.
class OcioBakeCache {
 public:
  // A hit moves to the front, so even a lookup changes the list and needs the lock. The caller
  // gets shared ownership: a text dropped from the cache meanwhile stays valid for as long as it
  // is being used.
  std::shared_ptr<const std::string> find(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (found == entries_.end()) return nullptr;
    // Splicing relinks the node without copying the text or invalidating the iterator.
    entries_.splice(entries_.begin(), entries_, found);
    return entries_.front().second;
  }
  void remember(const std::string& key, std::shared_ptr<const std::string> text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Two threads can miss the same key and both bake it. The later result replaces the earlier
    // one, so a key never takes up two entries.
    entries_.remove_if([&](const auto& e) { return e.first == key; });
    // The new entry goes in front before trimming, so the least recently used one is dropped from
    // the back.
    entries_.emplace_front(key, std::move(text));
    while (entries_.size() > OCIO_BAKE_CACHE_ENTRIES) entries_.pop_back();
  }

 private:
  // Guards entries_, including its order.
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

// Made on first use, which the language guarantees to be thread-safe, and shared by the whole
// process.
OcioBakeCache& ocio_bake_cache() {
  static OcioBakeCache cache;
  return cache;
}

}  // namespace

bool color_management_available() {
  return true;
}

namespace {

// Names come by index; a space's own fields need a lookup by name (the
// library has no other way in 2.1), once per parse of the file.
ColorConfigSummary ocio_summary(const std::string& config_path, const OCIO::ConstConfigRcPtr& config) {
  ColorConfigSummary summary;
  summary.path = config_path;
  for (const std::string& name : ocio_color_space_names(*config)) {
    // The names come from this same config, so the lookup finds each of them.
    const OCIO::ConstColorSpaceRcPtr space = config->getColorSpace(name.c_str());
    summary.color_spaces.push_back({name, space->getFamily(), space->getDescription()});
  }
  for (const std::string& display : ocio_display_names(*config))
    summary.displays.push_back({display, ocio_view_names(*config, display)});
  summary.default_display = config->getDefaultDisplay();
  // Without a default display there is none to ask for a default view, and both names stay empty.
  if (!summary.default_display.empty())
    summary.default_view = config->getDefaultView(summary.default_display.c_str());
  return summary;
}

}  // namespace

ColorConfigSummary describe_color_config(const std::string& config_path) {
  const std::shared_ptr<OcioLoadedConfig> loaded = ocio_config(config_path);
  // Held while the summary is built, so that simultaneous callers wait for one result instead of
  // each building their own. The summary is kept with the loaded config, and callers receive a
  // copy.
  const std::lock_guard<std::mutex> lock(loaded->summary_mutex);
  if (!loaded->summary)
    loaded->summary = std::make_shared<const ColorConfigSummary>(ocio_summary(config_path, loaded->config));
  return *loaded->summary;
}

// Settles input space, display and view in that order, since the valid views depend on the
// display. An absent or empty name takes the config's default. A name that cannot be used throws
// ColorNameFailure with the request field at fault and, for unknown names, the valid choices.
ColorChoice resolve_color_choice(const std::string& config_path, const std::string& frame_path,
                                 bool is_linear, bool is_log, const ColorRequest& request) {
  const OCIO::ConstConfigRcPtr config = ocio_config(config_path)->config;
  ColorChoice choice;
  choice.config_path = config_path;
  // The shaper follows the frames' linear flag, not the input space chosen below.
  choice.scene_linear = is_linear;

  const std::string wanted_space = request.input_color_space.value_or("");
  if (!wanted_space.empty()) {
    // Storing the canonical name means that an alias or role and the space it stands for share one
    // cached bake.
    choice.input_color_space = ocio_canonical_space(*config, wanted_space);
    if (choice.input_color_space.empty())
      throw ColorNameFailure("inputColorSpace",
                             fmt::format("Unknown inputColorSpace '{}' (valid: {})", wanted_space,
                                         ocio_join(ocio_color_space_names(*config))));
  } else {
    choice.input_color_space = ocio_default_input_space(*config, frame_path, is_linear, is_log);
    if (choice.input_color_space.empty())
      throw ColorNameFailure(
          "inputColorSpace",
          fmt::format(
              "The OpenColorIO config {} gives no colour space for {}: no file rule matches and it has no {} "
              "role; "
              "set inputColorSpace",
              config_path, frame_path,
              is_linear ? "scene_linear or default" : (is_log ? "compositing_log or default" : "default")));
  }

  const std::vector<std::string> displays = ocio_display_names(*config);
  const std::string wanted_display = request.display.value_or("");
  if (!wanted_display.empty()) {
    // Display and view names must match a listed name exactly, unlike the input space, which the
    // library looks up.
    if (std::find(displays.begin(), displays.end(), wanted_display) == displays.end())
      throw ColorNameFailure(
          "display", fmt::format("Unknown display '{}' (valid: {})", wanted_display, ocio_join(displays)));
    choice.display = wanted_display;
  } else {
    choice.display = config->getDefaultDisplay();
    if (choice.display.empty())
      throw ColorNameFailure("display", fmt::format("The OpenColorIO config {} has no display", config_path));
  }

  const std::vector<std::string> views = ocio_view_names(*config, choice.display);
  const std::string wanted_view = request.view.value_or("");
  if (!wanted_view.empty()) {
    if (std::find(views.begin(), views.end(), wanted_view) == views.end())
      throw ColorNameFailure("view", fmt::format("Unknown view '{}' for display '{}' (valid: {})",
                                                 wanted_view, choice.display, ocio_join(views)));
    choice.view = wanted_view;
  } else {
    choice.view = config->getDefaultView(choice.display.c_str());
    if (choice.view.empty())
      throw ColorNameFailure("view", fmt::format("The OpenColorIO config {} has no view for display '{}'",
                                                 config_path, choice.display));
  }

  DisplayTagging tagging = display_tags(*config, choice.display, choice.view);
  // The conversion may exist and still have no tags for the movie. The view is blamed only if the
  // caller named one, otherwise the display. The tags are read only after this check.
  if (!tagging.tags) throw ColorNameFailure(wanted_view.empty() ? "display" : "view", tagging.refusal);
  choice.color_primaries = std::move(tagging.tags->primaries);
  choice.color_trc = std::move(tagging.tags->transfer);
  choice.colorspace = std::move(tagging.tags->matrix);
  return choice;
}

// Writes the LUT into the given folder on every call, even on a cache hit, because the cache holds
// the text and not a file. The file name is fixed, so a second call with the same folder
// overwrites the first LUT.
fs::path bake_display_lut(const ColorChoice& choice, const fs::path& folder) {
  const auto started = std::chrono::steady_clock::now();
  // The key and the config used for baking come from this one source, so a cached text is filed
  // under the files it was baked from.
  const OcioProcessorSource source = ocio_processor_source(choice);
  const std::string key = ocio_bake_key(choice, source);
  std::shared_ptr<const std::string> text = ocio_bake_cache().find(key);
  const bool cached = text != nullptr;
  if (!cached) {
    // Baking happens outside the cache's lock, so a slow bake does not hold up threads looking for
    // other entries.
    text = std::make_shared<const std::string>(ocio_bake_text(choice, *source.loaded->config));
    ocio_bake_cache().remember(key, text);
  }

  const fs::path path = folder / "display.csp";
  {
    // Binary mode keeps line ends as they are on Windows. The enclosing block closes the file
    // before its path is returned.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    // This also catches a file that could not be opened, since such a stream stays in its failed
    // state.
    if (!out) throw RuntimeFailure(fmt::format("Cannot write the display LUT {}", platform::utf8_of(path)));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  LOG_INFO(sequence_log(), "Display LUT {} -> {} / {}{} {} in {} ms", choice.input_color_space,
           choice.display, choice.view, choice.scene_linear ? " (log2 shaper)" : "",
           cached ? "reused" : "baked", elapsed.count());
  return path;
}

namespace {

// Keeps a finished CPU processor, so repeated calls do not have to build the conversion again.
class OcioDisplayProcessor final : public DisplayProcessor {
 public:
  explicit OcioDisplayProcessor(OCIO::ConstCPUProcessorRcPtr cpu) : cpu_(std::move(cpu)) {}
  // Converts in place; rgba must hold count * 4 floats, treated as an image one row high.
  void apply_rgba(float* rgba, long count) const override {
    OCIO::PackedImageDesc image(rgba, count, 1, 4);
    cpu_->apply(image);
  }

 private:
  OCIO::ConstCPUProcessorRcPtr cpu_;
};

}  // namespace

// Applies the same conversion as the baked LUT, but directly to float pixels, with neither shaper
// nor lattice interpolation in between. Failures while building it become RuntimeFailure, as in
// ocio_bake_text.
std::shared_ptr<const DisplayProcessor> make_display_processor(const ColorChoice& choice) {
  const OCIO::ConstConfigRcPtr config = ocio_processor_source(choice).loaded->config;
  try {
    return std::make_shared<OcioDisplayProcessor>(
        config
            ->getProcessor(choice.input_color_space.c_str(), choice.display.c_str(), choice.view.c_str(),
                           OCIO::TRANSFORM_DIR_FORWARD)
            ->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32, OCIO::OPTIMIZATION_DEFAULT));
  } catch (const OCIO::Exception& e) {
    throw RuntimeFailure(fmt::format("OpenColorIO cannot convert {} for {} / {}: {}",
                                     choice.input_color_space, choice.display, choice.view, e.what()));
  }
}

#else

std::shared_ptr<const DisplayProcessor> make_display_processor(const ColorChoice&) {
  throw RuntimeFailure(NO_COLOR_MANAGEMENT);
}

bool color_management_available() {
  return false;
}

ColorConfigSummary describe_color_config(const std::string&) {
  throw RuntimeFailure(NO_COLOR_MANAGEMENT);
}

ColorChoice resolve_color_choice(const std::string&, const std::string&, bool, bool, const ColorRequest&) {
  throw RuntimeFailure(NO_COLOR_MANAGEMENT);
}

std::filesystem::path bake_display_lut(const ColorChoice&, const std::filesystem::path&) {
  throw RuntimeFailure(NO_COLOR_MANAGEMENT);
}

#endif

}  // namespace vexmoor::sequence
