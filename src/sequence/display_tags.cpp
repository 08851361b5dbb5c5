/*
 * Decides which colour tags a movie can carry for one display and view of an OpenColorIO config,
 * or words the reason why it can carry none. The view is resolved to its colour space, whose
 * names, built-in transforms, description and family are searched for text markers that sort it
 * into a Kind; three kinds map to tags, the rest become refusals. Data spaces leave this path and
 * take their tags from the display's other views or its name. No state is kept between calls.
 */
#include "sequence/display_tags.hpp"

#if VEXMOOR_WITH_OCIO

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vexmoor::sequence {
namespace {

namespace OCIO = OCIO_NAMESPACE;

const DisplayTags SRGB_TAGS{"bt709", "iec61966-2-1", "bt709"};
const DisplayTags REC709_TAGS{"bt709", "bt709", "bt709"};
const DisplayTags DISPLAY_P3_TAGS{"smpte432", "iec61966-2-1", "bt709"};

// srgb, rec709 and display_p3 have tags; pq, hlg and other are recognised but refused. unknown
// means no marker was found, which lets the next hint be tried.
enum class Kind { unknown, srgb, rec709, display_p3, pq, hlg, other };

// What one hint says. A hint may name several things ("sRGB, Rec.709
// primaries", "Gamma 2.2 Rec.709"): the telling ones are looked for first.
struct Marker {
  std::string_view text;
  Kind kind;
};
// The first entry found in the text wins, so order carries meaning: "rec.2100-hlg" meets "hlg"
// before "2100" and is HLG, and "display p3" has to come before the bare "p3", which is refused.
// Entries must be lower case because the text is lowered first.
constexpr Marker MARKERS[] = {
    {"pq", Kind::pq},
    {"2084", Kind::pq},
    {"hlg", Kind::hlg},
    {"b67", Kind::hlg},
    {"2100", Kind::pq},
    {"display p3", Kind::display_p3},
    {"displayp3", Kind::display_p3},
    {"display-p3", Kind::display_p3},
    {"display_p3", Kind::display_p3},
    {"2020", Kind::other},
    {"dci", Kind::other},
    {"p3", Kind::other},
    {"g2.2", Kind::other},
    {"gamma 2.2", Kind::other},
    {"g2.6", Kind::other},
    {"gamma 2.6", Kind::other},
    {"srgb", Kind::srgb},
    {"1886", Kind::rec709},
    {"709", Kind::rec709},
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "pq" as a word only: not inside "opaque".
bool has_marker(const std::string& text, std::string_view marker) {
  // Later occurrences are tried when one fails the word test. Digits and punctuation count as word
  // ends, so "pq1000" passes.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    if (marker != "pq") return true;
    const auto letter = [&](std::size_t i) { return std::isalpha(static_cast<unsigned char>(text[i])) != 0; };
    const bool starts = at == 0 || !letter(at - 1);
    const bool ends = at + marker.size() == text.size() || !letter(at + marker.size());
    if (starts && ends) return true;
  }
  return false;
}

Kind kind_of(std::string_view hint) {
  const std::string text = lower(hint);
  for (const Marker& marker : MARKERS)
    if (has_marker(text, marker.text)) return marker.kind;
  return Kind::unknown;
}

// Walks nested groups and joins the style names it finds; transforms of other types add no name.
// The space keeps neighbouring names apart for the word test on "pq".
std::string builtin_styles(const OCIO::ConstTransformRcPtr& transform) {
  if (!transform) return {};
  if (const auto builtin = OCIO::DynamicPtrCast<const OCIO::BuiltinTransform>(transform))
    return builtin->getStyle();
  std::string styles;
  if (const auto group = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(transform))
    for (int i = 0; i < group->getNumTransforms(); ++i)
      styles += builtin_styles(group->getTransform(i)) + " ";
  return styles;
}

// The space's hints, the most telling first: its names, its built-in
// transform, its description, its family.
std::vector<std::string> hints_of(const OCIO::ColorSpace& space) {
  // Name and aliases form one hint, so the order of MARKERS, not the order of the names, decides
  // between them.
  std::string names = space.getName();
  for (std::size_t i = 0; i < space.getNumAliases(); ++i) names += fmt::format(" {}", space.getAlias(i));
  return {names,
          builtin_styles(space.getTransform(OCIO::COLORSPACE_DIR_FROM_REFERENCE)) +
              builtin_styles(space.getTransform(OCIO::COLORSPACE_DIR_TO_REFERENCE)),
          space.getDescription(), space.getFamily()};
}

// HDR encodings aside, the first hint with a known marker settles the kind and later hints are not
// consulted: a name containing "sRGB" outweighs a description that mentions Rec.709.
Kind kind_of(const OCIO::ColorSpace& space) {
  const std::string encoding = lower(space.getEncoding());
  for (const std::string& hint : hints_of(space)) {
    const Kind kind = kind_of(hint);
    if (kind == Kind::unknown) continue;
    // An HDR encoding whose hints miss its curve is still HDR.
    if (encoding == "hdr-video" && kind != Kind::pq && kind != Kind::hlg) return Kind::pq;
    return kind;
  }
  return encoding == "hdr-video" ? Kind::pq : Kind::unknown;
}

bool is_data(const OCIO::ColorSpace& space) {
  return space.isData() || lower(space.getEncoding()) == "data";
}

// Display-referred video only: a view ending on a linear or log encoding
// is not a picture for a monitor.
bool is_video(const OCIO::ColorSpace& space) {
  // A space that states no encoding passes as video, leaving the decision to its hints.
  const std::string encoding = lower(space.getEncoding());
  return encoding.empty() || encoding == "sdr-video" || encoding == "hdr-video";
}

std::string space_of(const OCIO::Config& config, const std::string& display, const std::string& view) {
  const char* name = config.getDisplayViewColorSpaceName(display.c_str(), view.c_str());
  const std::string space = name ? name : "";
  // Shared views can carry a token in place of a colour space, meaning the space named like the
  // display.
  return space == OCIO::OCIO_VIEW_USE_DISPLAY_NAME ? display : space;
}

std::optional<DisplayTags> tags_of(Kind kind) {
  switch (kind) {
    case Kind::srgb:
      return SRGB_TAGS;
    case Kind::rec709:
      return REC709_TAGS;
    case Kind::display_p3:
      return DISPLAY_P3_TAGS;
    default:
      return std::nullopt;
  }
}

// A data view shows the frames' own values: the display's other views say
// what the monitor is.
DisplayTags data_view_tags(const OCIO::Config& config, const std::string& display) {
  // Takes the first view, in the config's order, whose space is video and has tags; views that are
  // data themselves or would be refused are passed over.
  for (int i = 0; i < config.getNumViews(display.c_str()); ++i) {
    const auto space =
        config.getColorSpace(space_of(config, display, config.getView(display.c_str(), i)).c_str());
    if (!space || is_data(*space) || !is_video(*space)) continue;
    if (auto tags = tags_of(kind_of(*space))) return *tags;
  }
  return tags_of(kind_of(display)).value_or(REC709_TAGS);
}

std::string refusal(const std::string& display, const std::string& view, const std::string& space,
                    std::string_view what) {
  return fmt::format(
      "The display '{}' with the view '{}' cannot be tagged: its colour space '{}' is {}; the movie can be "
      "tagged for sRGB, Rec.709 (BT.1886) and Display P3 displays",
      display, view, space, what);
}

}  // namespace

DisplayTagging display_tags(const OCIO::Config& config, const std::string& display, const std::string& view) {
  const std::string name = space_of(config, display, view);
  const auto space = config.getColorSpace(name.c_str());
  // A name that resolves to no colour space is handled like a data view.
  if (!space || is_data(*space)) return {data_view_tags(config, display), {}};
  if (!is_video(*space))
    return {std::nullopt,
            refusal(display, view, name, fmt::format("{} encoded, not video", space->getEncoding()))};
  switch (const Kind kind = kind_of(*space)) {
    case Kind::pq:
      return {std::nullopt, refusal(display, view, name, "HDR video (PQ)")};
    case Kind::hlg:
      return {std::nullopt, refusal(display, view, name, "HDR video (HLG)")};
    case Kind::unknown:
      return {std::nullopt, refusal(display, view, name, "not known as sRGB, Rec.709 or Display P3")};
    default:
      // Of the kinds that get here, Kind::other alone has no tags.
      if (auto tags = tags_of(kind)) return {std::move(*tags), {}};
      return {std::nullopt, refusal(display, view, name, "a gamma or gamut no movie tag stands for")};
  }
}

}  // namespace vexmoor::sequence

#endif
