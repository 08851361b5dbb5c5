#include "sequence/filter_graph.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/system.hpp"
#include "sequence/burn_in_text.hpp"
#include "sequence/logs.hpp"
#include "sequence/slate.hpp"
#include "sequence/timecode.hpp"
#include "transcoder/presets.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

using transcoder::backslash_before;

bool is_set(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// CRF and speed preset of the encoders whose quality table is not x264's.
struct QualityRow {
  std::string_view preset;
  int h265_crf;
  std::string_view h265_speed;
  int vp9_crf;
};
constexpr QualityRow QUALITY_ROWS[] = {
    {"high", 20, "slow", 20},
    {"medium", 26, "medium", 30},
    {"low", 32, "fast", 40},
};

const QualityRow& quality_row(std::string_view preset) {
  for (const QualityRow& row : QUALITY_ROWS) {
    if (row.preset == preset) return row;
  }
  return QUALITY_ROWS[1];
}

// A CRF of 0 means "not set" for these encoders (unlike x264, where 0 is lossless).
int chosen_crf(const std::optional<int>& crf, int table_crf) {
  return crf && *crf != 0 ? *crf : table_crf;
}

std::vector<std::string> x264_args(const SequenceTranscodeSettings& settings) {
  std::vector<std::string> args{"-c:v", "libx264"};
  transcoder::append_options(args, transcoder::get_quality_params("libx264", settings.preset, settings.crf));
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return args;
}

std::vector<std::string> prores_args(int profile, std::string_view pix_fmt, int qscale) {
  return {"-c:v",    "prores_ks", "-profile:v", std::to_string(profile), "-pix_fmt", std::string(pix_fmt),
          "-vendor", "apl0",      "-qscale:v",  std::to_string(qscale)};
}

}  // namespace

std::optional<LogCurve> log_curve_for(const SequenceInfo& sequence,
                                      const SequenceTranscodeSettings& settings) {
  // A LUT takes over the colour transform (it expects the frames as stored).
  if (!sequence.is_log || is_set(settings.lut_path)) return std::nullopt;
  // "auto" reads what a DPX header declares; Cineon files, and DPX headers
  // that could not be read, keep the Cineon curve.
  if (settings.log_conversion == "auto" && sequence.dpx_transfer) {
    switch (*sequence.dpx_transfer) {
      case DpxTransfer::Log:
        return LogCurve::Cineon;
      case DpxTransfer::Linear:
        return LogCurve::Linear;
      case DpxTransfer::Video:
        return std::nullopt;
    }
  }
  return log_curve_of_mode(settings.log_conversion);
}

DisplayEncoding display_encoding_for(const SequenceTranscodeSettings& settings) {
  DisplayEncoding encoding;
  encoding.rec709 = settings.apply_gamma == false;
  encoding.gamma = settings.gamma;
  return encoding;
}

// A table lookup per pixel: lutrgb evaluates the curve once per code value,
// so the step costs a few per cent of an encode.
std::string build_log_conversion_filter(LogCurve curve, const DisplayEncoding& encoding) {
  const std::string expression = escape_filter_value(log_to_display_expression(curve, encoding));
  return fmt::format("lutrgb=r={0}:g={0}:b={0}", expression);
}

std::optional<std::string> build_scale_filter(const SequenceInfo& sequence,
                                              const SequenceTranscodeSettings& settings) {
  const int max_w = settings.max_width;
  const int max_h = settings.max_height;
  const std::int64_t iw = sequence.width;
  const std::int64_t ih = sequence.height;

  // Most encoders refuse odd dimensions with 4:2:0 or 4:2:2 chroma.
  const auto even_crop = [&]() -> std::optional<std::string> {
    if (iw > 0 && ih > 0 && (iw % 2 != 0 || ih % 2 != 0)) return "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    return std::nullopt;
  };

  const bool needs_scale = (max_w > 0 && iw > max_w) || (max_h > 0 && ih > max_h);
  if (!needs_scale) return even_crop();

  const std::string sws_flags = "flags=" + escape_filter_value(settings.scaler);
  std::string scale;
  if (max_w > 0 && max_h > 0) {
    scale = fmt::format("scale='min({},iw)':'min({},ih)':force_original_aspect_ratio=decrease:{}", max_w,
                        max_h, sws_flags);
  } else if (max_w > 0) {
    scale = fmt::format("scale='min({},iw)':-2:{}", max_w, sws_flags);
  } else {
    scale = fmt::format("scale=-2:'min({},ih)':{}", max_h, sws_flags);
  }
  return scale + ",pad=ceil(iw/2)*2:ceil(ih/2)*2";
}

std::string build_burnin_filter(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  BurnInText text;
  text.first_number =
      settings.start_frame && *settings.start_frame != 0 ? *settings.start_frame : sequence.frame_range.first;
  if (settings.burn_in_timecode)
    text.first_timecode_frames = first_picture_timecode_frames(sequence, settings);
  text.fps = settings.fps;
  text.label = settings.burn_in_text;
  return burn_in_drawtext(text);
}

bool decoder_encodes_display(const SequenceInfo& sequence) {
  return sequence.suffix == ".exr";
}

namespace {

// The pixel format the encoder receives.
std::string output_format_filter(const std::string& codec_name) {
  return "format=" + output_pixel_format(codec_name);
}

// What zscale hands on: full-size 4:4:4 at 16 bits, so the subsampled
// output format is made only at the end, after the crop or pad to even
// sides (zimg refuses odd sides for 4:2:0), and nothing is lost on the way.
// Alpha is kept where it is used.
std::string zscale_working_format(const SequenceTranscodeSettings& settings) {
  const bool alpha = settings.premultiply || ascii_lower(settings.codec).starts_with("prores_4444");
  return alpha ? "format=yuva444p16le" : "format=yuv444p16le";
}

// Display-referred RGB becomes Rec. 709 Y'CbCr in the conversion to the
// output format, which swscale makes in any case: the matrix costs nothing
// there, where zscale would add a conversion of its own.
constexpr std::string_view RGB_TO_REC709 = "scale=out_color_matrix=bt709:out_range=limited,";

// Frames the decoder hands on as Y'CbCr (JPEG, lossy WebP): in their own
// matrix and range, which the decoder tags and zscale reads.
bool decodes_to_yuv(const SequenceInfo& sequence) {
  const std::string& format = sequence.pixel_format;
  return format.starts_with("yuv") || format.starts_with("uyvy") || format.starts_with("yuyv") ||
         format.starts_with("nv");
}

// The chain's own colour steps: user LUT, log curve, premultiplication and
// the display encoding of linear frames. True when they leave Rec. 709
// Y'CbCr; otherwise the picture is still display-referred RGB.
bool append_own_color_steps(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                            const std::string& to_rec709, std::vector<std::string>& filters) {
  bool rec709_yuv = false;
  const std::size_t before_lut = filters.size();
  if (is_set(settings.lut_path)) {
    std::error_code ec;
    if (fs::exists(platform::path_from_utf8(*settings.lut_path), ec)) {
      const std::string ext = ascii_lower(platform::path_from_utf8(*settings.lut_path).extension().string());
      if (ext == ".cube" || ext == ".3dl") {
        filters.push_back("lut3d=" + escape_filter_value(*settings.lut_path));
      } else if (ext == ".csp") {
        filters.push_back("lut1d=" + escape_filter_value(*settings.lut_path));
      }
      LOG_INFO(sequence_log(), "  LUT: {}", *settings.lut_path);
    }
  }

  const bool lut_filter = filters.size() > before_lut;  // hands on RGB

  if (const auto curve = log_curve_for(sequence, settings)) {
    filters.push_back(build_log_conversion_filter(*curve, display_encoding_for(settings)));
    filters.push_back(to_rec709);
    rec709_yuv = true;
  } else if (!lut_filter && decodes_to_yuv(sequence)) {
    filters.push_back(to_rec709);  // from the frames' own matrix and range, converted once
    rec709_yuv = true;
  }

  if (settings.premultiply) filters.emplace_back("premultiply=inplace=1");

  // A LUT takes over the colour transform, even one that turned out to be
  // missing. EXR frames come out of the decoder display-encoded (see
  // build_input_args); other linear formats are converted here, taken as
  // scene-linear Rec. 709 since they carry no primaries.
  if (sequence.is_linear && !is_set(settings.lut_path)) {
    if (decoder_encodes_display(sequence)) {
      filters.push_back(to_rec709);
    } else {
      filters.emplace_back(
          "zscale=transferin=linear:primariesin=bt709:transfer=bt709:primaries=bt709:matrix=bt709:range="
          "limited");
      filters.push_back(zscale_working_format(settings));
    }
    rec709_yuv = true;
  }
  return rec709_yuv;
}

}  // namespace

std::string output_pixel_format(const std::string& codec_name) {
  const std::string codec = ascii_lower(codec_name);
  if (codec.starts_with("prores_4444")) return "yuva444p10le";
  if (codec.starts_with("prores")) return "yuv422p10le";
  if (codec == "h265" || codec == "hevc") return "yuv420p10le";
  if (codec == "dnxhd") return "yuv422p";  // what the DNxHR encoder receives: keep its 4:2:2 chroma
  return "yuv420p";
}

std::string build_encoded_frame_filters(const SequenceInfo& sequence,
                                        const SequenceTranscodeSettings& settings) {
  std::vector<std::string> filters;
  if (auto scale = build_scale_filter(sequence, settings)) filters.push_back(std::move(*scale));
  if (draws_burn_in(settings)) filters.push_back(build_burnin_filter(sequence, settings));
  if (settings.slate) filters.push_back(build_slate_filters(sequence, settings));
  filters.push_back(output_format_filter(settings.codec));
  return fmt::format("{}", fmt::join(filters, ","));
}

std::string build_video_filters(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                const std::optional<std::string>& display_lut) {
  std::vector<std::string> filters;
  bool rec709_yuv = true;
  // Display-referred RGB to Rec. 709 YUV: the matrix only, the transfer was
  // applied before (by a LUT, or by the EXR decoder's gamma).
  const std::string to_rec709 = "zscale=matrix=bt709:range=limited," + zscale_working_format(settings);

  if (display_lut) {
    // The frames as stored go through the config's transform, once.
    filters.push_back("lut3d=file=" + escape_filter_value(*display_lut));
    filters.push_back(to_rec709);
    if (settings.premultiply) filters.emplace_back("premultiply=inplace=1");
  } else {
    rec709_yuv = append_own_color_steps(sequence, settings, to_rec709, filters);
  }

  if (auto scale = build_scale_filter(sequence, settings)) filters.push_back(std::move(*scale));

  if (draws_burn_in(settings)) filters.push_back(build_burnin_filter(sequence, settings));
  if (settings.slate) filters.push_back(build_slate_filters(sequence, settings));

  filters.push_back((rec709_yuv ? std::string() : std::string(RGB_TO_REC709)) +
                    output_format_filter(settings.codec));

  return fmt::format("{}", fmt::join(filters, ","));
}

std::vector<std::string> build_codec_args(const SequenceTranscodeSettings& settings) {
  const std::string codec = ascii_lower(settings.codec);
  const QualityRow& row = quality_row(settings.preset);

  if (codec == "h264") {
    std::vector<std::string> args = x264_args(settings);
    args.insert(args.end(),
                {"-x264opts", fmt::format("colorprim={}:transfer={}:colormatrix={}", settings.color_primaries,
                                          settings.color_trc, settings.colorspace)});
    return args;
  }
  if (codec == "h265" || codec == "hevc") {
    return {"-c:v",     "libx265",
            "-crf",     std::to_string(chosen_crf(settings.crf, row.h265_crf)),
            "-preset",  std::string(row.h265_speed),
            "-pix_fmt", "yuv420p10le",
            "-tag:v",   "hvc1"};
  }
  if (codec == "prores_422") return prores_args(2, "yuv422p10le", 11);
  if (codec == "prores_hq") return prores_args(3, "yuv422p10le", 9);
  if (codec == "prores_4444") return prores_args(4, "yuva444p10le", 5);
  if (codec == "prores_lt") return prores_args(1, "yuv422p10le", 13);
  // DNxHR HQ is an 8-bit profile: FFmpeg refuses to open it on 10-bit frames.
  if (codec == "dnxhd") return {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"};
  if (codec == "vp9") {
    return {"-c:v", "libvpx-vp9", "-crf", std::to_string(chosen_crf(settings.crf, row.vp9_crf)), "-b:v", "0"};
  }
  return x264_args(settings);
}

std::vector<std::string> build_color_metadata_args(const SequenceTranscodeSettings& settings) {
  return {"-color_primaries", settings.color_primaries, "-color_trc", settings.color_trc,
          "-colorspace",      settings.colorspace};
}

}  // namespace vexmoor::sequence
