/*
 * Turns the channel lists of an EXR file's parts into the layers a reader can select. Each part
 * that isn't deep has its channels grouped by name prefix, and a group becomes a layer only if its
 * full-resolution channels can make a picture. The layers gathered over the parts are then ranked
 * by a few rules, and the winner is moved to the front. Only headers are consulted, no pixels, and
 * no state is kept between calls.
 */
#include "sequence/exr_layers.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPartType.h>

namespace vexmoor::sequence::exr {
namespace {

// The base names ("R", "Y") of one prefix's channels, with the types of
// those at full resolution.
struct ChannelGroup {
  std::string prefix;
  std::map<std::string, Imf::PixelType> full_resolution;
  // Base names with x or y sampling other than 1. They never make a group usable and only count
  // towards chroma.
  std::set<std::string> subsampled;

  bool has(const std::string& base) const { return full_resolution.count(base) > 0; }
  bool has_any(const std::string& base) const { return has(base) || subsampled.count(base) > 0; }
};

const char* pixel_type_name(Imf::PixelType type) {
  switch (type) {
    case Imf::HALF:
      return "half";
    case Imf::FLOAT:
      return "float";
    default:
      return "uint";
  }
}

// Groups in the order their first channel appears in the (sorted) channel list.
std::vector<ChannelGroup> channel_groups(const Imf::ChannelList& channels) {
  std::vector<ChannelGroup> groups;
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    const std::string name = it.name();
    // The last dot splits the name, so "light.key.R" gives prefix "light.key" and base "R".
    const std::size_t dot = name.rfind('.');
    const std::string prefix = dot == std::string::npos ? "" : name.substr(0, dot);
    const std::string base = dot == std::string::npos ? name : name.substr(dot + 1);
    // All groups are searched, not just the last, because sorting can split a prefix: "A", "N.X",
    // "R" returns to the empty prefix after "N".
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.prefix == prefix; });
    if (group == groups.end()) group = groups.insert(groups.end(), ChannelGroup{prefix, {}, {}});
    const Imf::Channel& channel = it.channel();
    if (channel.xSampling == 1 && channel.ySampling == 1) {
      group->full_resolution.emplace(base, channel.type);
    } else {
      group->subsampled.insert(base);
    }
  }
  return groups;
}

// Part "left" with prefix "diffuse" gives "left.diffuse".
std::string layer_name(const std::string& part_name, const std::string& prefix) {
  if (part_name.empty() && prefix.empty()) return "rgba";
  if (part_name.empty()) return prefix;
  if (prefix.empty()) return part_name;
  return part_name + "." + prefix;
}

// A layer of the group, when it holds full-resolution R,G,B or Y.
std::optional<Layer> group_layer(const ChannelGroup& group, int part, const std::string& part_name) {
  Layer layer;
  layer.part = part;
  layer.prefix = group.prefix;
  layer.name = layer_name(part_name, group.prefix);
  layer.alpha = group.has("A");
  // R, G and B win over Y when a group has both. If one of the three is missing or subsampled, the
  // group falls through to the Y test.
  if (group.has("R") && group.has("G") && group.has("B")) {
    layer.pixel_type = pixel_type_name(group.full_resolution.at("R"));
  } else if (group.has("Y")) {
    layer.luminance = true;
    // Chroma counts at either resolution, since RY and BY are normally stored subsampled.
    layer.chroma = group.has_any("RY") || group.has_any("BY");
    layer.pixel_type = pixel_type_name(group.full_resolution.at("Y"));
  } else {
    return std::nullopt;
  }
  return layer;
}

bool is_deep(const Imf::Header& header) {
  return header.hasType() && Imf::isDeepData(header.type());
}

// The layers in file order: part by part, prefix by prefix.
std::vector<Layer> layers_in_file_order(const Imf::MultiPartInputFile& file) {
  std::vector<Layer> layers;
  for (int part = 0; part < file.parts(); ++part) {
    const Imf::Header& header = file.header(part);
    if (is_deep(header)) continue;
    // The name of a lone part is dropped, so its unprefixed channels are listed as "rgba".
    const std::string part_name = file.parts() > 1 && header.hasName() ? header.name() : "";
    for (const ChannelGroup& group : channel_groups(header.channels())) {
      auto layer = group_layer(group, part, part_name);
      if (!layer) continue;
      // Different parts can yield one name: part "a" with prefix "b" and part "a.b" without a
      // prefix both give "a.b".
      const bool taken =
          std::any_of(layers.begin(), layers.end(), [&](const auto& l) { return l.name == layer->name; });
      if (!taken) layers.push_back(std::move(*layer));
    }
  }
  return layers;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool named_as_beauty(const Layer& layer) {
  const std::size_t dot = layer.name.rfind('.');
  const std::string last = lower(dot == std::string::npos ? layer.name : layer.name.substr(dot + 1));
  return last == "rgba" || last == "beauty" || last == "main";
}

// The beauty pass: a layer named as one, else the unprefixed colour
// channels of the first part that has them, else the first colour layer,
// else the first luminance layer.
std::size_t default_layer(const std::vector<Layer>& layers) {
  const std::vector<std::function<bool(const Layer&)>> rules{
      named_as_beauty,
      [](const Layer& l) { return !l.luminance && l.prefix.empty(); },
      [](const Layer& l) { return !l.luminance; },
  };
  // Each rule scans the whole list before the next is tried, so a later layer named "Beauty" beats
  // an earlier unprefixed one. The name rule ignores luminance, so a Y layer can win by name.
  for (const auto& rule : rules) {
    auto found = std::find_if(layers.begin(), layers.end(), rule);
    if (found != layers.end()) return static_cast<std::size_t>(found - layers.begin());
  }
  // Reached when every layer is luminance and none has a beauty name.
  return 0;
}

}  // namespace

std::vector<Layer> list_layers(const Imf::MultiPartInputFile& file) {
  std::vector<Layer> layers = layers_in_file_order(file);
  // The rotation below needs at least one element, as default_layer returns 0 even for an empty
  // list.
  if (layers.empty()) return layers;
  const std::size_t beauty = default_layer(layers);
  // Rotating instead of swapping keeps the others in file order: with beauty at 2, a, b, c, d
  // becomes c, a, b, d.
  std::rotate(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(beauty),
              layers.begin() + static_cast<std::ptrdiff_t>(beauty) + 1);
  return layers;
}

}  // namespace vexmoor::sequence::exr
