#pragma once
// The colour tags a movie gets for a studio config's display and view: from
// the view's display colour space, its encoding ("sdr-video",
// "hdr-video"...) and what its name, aliases, built-in transform,
// description and family say about its primaries and transfer. For
// color_management.cpp only: OpenColorIO builds.
#if VEXMOOR_WITH_OCIO

#include <optional>
#include <string>

#include <OpenColorIO/OpenColorIO.h>

namespace vexmoor::sequence {

// FFmpeg's names for the movie's primaries, transfer and Y'CbCr matrix. The
// matrix is always BT.709: the service converts to Y'CbCr with it.
struct DisplayTags {
  std::string primaries;
  std::string transfer;
  std::string matrix;
};

// The tags, or when the service cannot tag the display (HDR video, a gamma
// or gamut no tag stands for, a space that says nothing about itself) why
// not, naming the colour space.
struct DisplayTagging {
  std::optional<DisplayTags> tags;
  std::string refusal;
};

// sRGB: BT.709 primaries, the IEC 61966-2-1 transfer; Rec. 709 / BT.1886:
// BT.709 throughout; Display P3: SMPTE EG 432 primaries with the sRGB
// transfer. A data view (frames passed unchanged) takes the tags of the
// display's other views, else of the display's name, else Rec. 709's.
DisplayTagging display_tags(const OCIO_NAMESPACE::Config& config, const std::string& display,
                            const std::string& view);

}  // namespace vexmoor::sequence

#endif
