#pragma once
// Studio colour management of sequence frames through an OpenColorIO config:
// which config is active, what it offers, which colour space, display and
// view a job uses, and the 3D LUT (with a shaper for scene-linear frames)
// that takes the frames from their colour space to the display's values.
// Everything here reads files: call it off the event loop.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vexmoor::sequence {

// Whether this build links OpenColorIO; without it every call below that
// needs a config throws RuntimeFailure(NO_COLOR_MANAGEMENT).
bool color_management_available();
inline constexpr const char* NO_COLOR_MANAGEMENT = "This build has no colour management (OpenColorIO)";

// The config in use: the `ocioConfig` setting when it is not empty, else the
// OCIO environment variable, else none.
std::optional<std::string> active_color_config(const std::string& setting);

struct ColorSpaceEntry {
  std::string name;
  std::string family;
  std::string description;
};

struct DisplayEntry {
  std::string name;
  std::vector<std::string> views;
};

struct ColorConfigSummary {
  std::string path;
  std::vector<ColorSpaceEntry> color_spaces;  // in the config's order
  std::vector<DisplayEntry> displays;         // active displays and views, in the config's order
  std::string default_display;
  std::string default_view;  // of the default display
};

// What the config offers, worked out once per parse of the file. Throws
// RuntimeFailure with the library's message when the file cannot be read or
// is not a valid config.
ColorConfigSummary describe_color_config(const std::string& config_path);

// A colour name the config does not know, or a default it cannot give,
// with the job settings key it is about ("inputColorSpace", "display",
// "view").
struct ColorNameFailure : InvalidValueFailure {
  ColorNameFailure(std::string settings_key, const std::string& message)
      : InvalidValueFailure(message), key(std::move(settings_key)) {}
  std::string key;
};

// A job's wishes; an unset or empty name asks for the default.
struct ColorRequest {
  std::optional<std::string> input_color_space;
  std::optional<std::string> display;
  std::optional<std::string> view;
};

// What a job uses: every name resolved and known to the config.
struct ColorChoice {
  std::string config_path;
  std::string input_color_space;
  std::string display;
  std::string view;
  bool scene_linear = false;  // frames may exceed 1.0: the LUT gets a log2 shaper
  // The movie's tags for this display (FFmpeg's names): transfer "bt709" or
  // "iec61966-2-1", primaries "bt709" or "smpte432", matrix "bt709".
  std::string color_trc;
  std::string color_primaries = "bt709";
  std::string colorspace = "bt709";
};

// Resolves the defaults: the input space from the file rules for the
// frame's path, else the scene_linear role for linear formats and the
// compositing_log role for log formats, else the default role; display and
// view from the config's defaults. Throws ColorNameFailure naming the
// valid choices for an unknown name ("Unknown inputColorSpace 'X' (valid:
// a, b)", likewise display and view), naming the display and view the
// movie cannot be tagged for (HDR video, a gamma or gamut without a tag;
// key "view" when the job named the view, else "display"), RuntimeFailure
// for a config that cannot be read. Parsed configs are kept while their
// file is unchanged.
ColorChoice resolve_color_choice(const std::string& config_path, const std::string& frame_path,
                                 bool is_linear, bool is_log, const ColorRequest& request);

// Bakes the choice's processor (input space to display and view) into
// `folder` as a cinespace LUT that FFmpeg's lut3d filter reads: a 65-point
// cube, with a log2 shaper as its pre-LUT for scene-linear frames. Gives the
// file's path. Bakes are reused within the process while the config file
// and every LUT the processor reads keep their size and modification time;
// when one changes, the library's caches are cleared and it is read anew.
std::filesystem::path bake_display_lut(const ColorChoice& choice, const std::filesystem::path& folder);

// The choice's processor applied to pixels in floating point, for frames the
// service decodes itself (no bake, no lattice). Safe to use from several
// threads at once.
class DisplayProcessor {
 public:
  virtual ~DisplayProcessor() = default;
  // Converts `count` packed RGBA pixels in place.
  virtual void apply_rgba(float* rgba, long count) const = 0;
};

// Throws RuntimeFailure when the config cannot give the processor.
std::shared_ptr<const DisplayProcessor> make_display_processor(const ColorChoice& choice);

}  // namespace vexmoor::sequence
