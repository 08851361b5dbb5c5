#include "sequence/exr_feed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "config/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/system.hpp"
#include "sequence/gap_fill.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
namespace {

static_assert(std::endian::native == std::endian::little, "raw frames are written little-endian");

// Decoded frames held at once, in bytes: a few 4K frames, many small ones.
constexpr std::size_t HELD_BYTES = 192u << 20;
constexpr std::size_t MIN_HELD_FRAMES = 2;
constexpr float CODE_MAX = 65535.0f;

// Floats in (0, 1) indexed by their top 20 bits (exponent and 11 bits of
// mantissa); the 12 bits below interpolate between neighbours, so the
// table is as exact as the power it holds.
constexpr int TABLE_SHIFT = 12;
constexpr std::uint32_t ONE_BITS = 0x3F800000;  // 1.0f
constexpr std::size_t TABLE_SIZE = (ONE_BITS >> TABLE_SHIFT) + 1;

bool uses_table(ExrPictureTransform::Kind kind) {
  return kind == ExrPictureTransform::Kind::Gamma || kind == ExrPictureTransform::Kind::Rec709;
}

double rec709_transfer(double linear) {
  return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

std::vector<float> transfer_table(const ExrPictureTransform& transform) {
  std::vector<float> table(TABLE_SIZE);
  for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
    const double x = std::bit_cast<float>(static_cast<std::uint32_t>(i << TABLE_SHIFT));
    const double y = transform.kind == ExrPictureTransform::Kind::Rec709 ? rec709_transfer(x)
                                                                         : std::pow(x, 1.0 / transform.gamma);
    table[i] = static_cast<float>(std::clamp(y, 0.0, 1.0));
  }
  return table;
}

std::uint16_t code_of(float display) {
  // Also maps NaN a processor may give to 0.
  if (!(display > 0.0f)) return 0;
  if (display >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(display * CODE_MAX + 0.5f);
}

float through_table(const std::vector<float>& table, float linear) {
  if (!(linear > 0.0f)) return 0.0f;
  if (linear >= 1.0f) return 1.0f;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(linear);
  const std::uint32_t index = bits >> TABLE_SHIFT;
  const float fraction = static_cast<float>(bits & ((1u << TABLE_SHIFT) - 1)) / (1u << TABLE_SHIFT);
  return table[index] + (table[index + 1] - table[index]) * fraction;
}

std::size_t bytes_per_pixel(const ExrFeedPlan& plan) {
  if (plan.transform.kind == ExrPictureTransform::Kind::Linear) return 3 * sizeof(float);
  return (plan.alpha ? 4 : 3) * sizeof(std::uint16_t);
}

}  // namespace

ExrPictureTransform exr_transform_for(const SequenceTranscodeSettings& settings,
                                      std::shared_ptr<const DisplayProcessor> processor) {
  ExrPictureTransform transform;
  transform.gamma = settings.gamma;
  if (processor) {
    transform.kind = ExrPictureTransform::Kind::Processor;
    transform.processor = std::move(processor);
  } else if (settings.lut_path && !settings.lut_path->empty()) {
    transform.kind = ExrPictureTransform::Kind::Linear;
  } else if (settings.apply_gamma == false) {
    transform.kind = ExrPictureTransform::Kind::Rec709;
  }
  return transform;
}

bool decoded_by_service(const SequenceInfo& sequence) {
  return sequence.suffix == ".exr";
}

void check_exr_layer(const ExrFrameInfo& frame, const std::optional<std::string>& layer) {
  if (!layer || layer->empty()) return;
  if (std::find(frame.layers.begin(), frame.layers.end(), *layer) == frame.layers.end())
    throw ExrLayerUnknown(*layer, frame.layers);
}

ExrFeedPlan make_exr_feed_plan(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                               const ExrFrameInfo& first, std::int64_t start, std::int64_t end,
                               std::shared_ptr<const DisplayProcessor> processor) {
  ExrFeedPlan plan;
  plan.frames = movie_frames(sequence, start, end);
  plan.width = first.width;
  plan.height = first.height;
  plan.read.layer = settings.layer.value_or("");
  // A studio config decides the colour from the frames as stored.
  plan.read.to_rec709_primaries = !processor;
  plan.transform = exr_transform_for(settings, std::move(processor));
  plan.alpha = transcoder::to_lower_ascii(settings.codec).starts_with("prores_4444");
  return plan;
}

std::string exr_raw_pixel_format(const ExrFeedPlan& plan) {
  if (plan.transform.kind == ExrPictureTransform::Kind::Linear) return "gbrpf32le";
  return plan.alpha ? "gbrap16le" : "gbrp16le";
}

std::size_t exr_raw_frame_size(const ExrFeedPlan& plan) {
  return static_cast<std::size_t>(plan.width) * static_cast<std::size_t>(plan.height) * bytes_per_pixel(plan);
}

std::vector<std::string> exr_raw_input_args(const ExrFeedPlan& plan, const std::string& frame_rate) {
  return {"-f",        "rawvideo", "-pix_fmt", exr_raw_pixel_format(plan), "-video_size",
          fmt::format("{}x{}", plan.width, plan.height), "-framerate", frame_rate, "-i", "pipe:0"};
}

ExrRowEncoder::ExrRowEncoder(const ExrFeedPlan& plan) : plan_(plan) {
  if (uses_table(plan.transform.kind)) table_ = transfer_table(plan.transform);
}

void ExrRowEncoder::encode(int y, float* rgba, std::uint8_t* frame) const {
  const std::size_t width = static_cast<std::size_t>(plan_.width);
  const std::size_t plane = width * static_cast<std::size_t>(plan_.height);
  const std::size_t row = static_cast<std::size_t>(y) * width;
  // Planes G, B, R (and A): the order of FFmpeg's gbrp formats, which its
  // scaler converts fastest.
  if (plan_.transform.kind == ExrPictureTransform::Kind::Linear) {
    auto* floats = reinterpret_cast<float*>(frame);
    for (std::size_t x = 0; x < width; ++x) {
      floats[row + x] = rgba[4 * x + 1];
      floats[plane + row + x] = rgba[4 * x + 2];
      floats[2 * plane + row + x] = rgba[4 * x];
    }
    return;
  }
  if (plan_.transform.kind == ExrPictureTransform::Kind::Processor)
    plan_.transform.processor->apply_rgba(rgba, static_cast<long>(width));
  auto* codes = reinterpret_cast<std::uint16_t*>(frame);
  const auto display = [this](float value) { return table_.empty() ? value : through_table(table_, value); };
  for (std::size_t x = 0; x < width; ++x) {
    const float* pixel = rgba + 4 * x;
    codes[row + x] = code_of(display(pixel[1]));
    codes[plane + row + x] = code_of(display(pixel[2]));
    codes[2 * plane + row + x] = code_of(display(pixel[0]));
    if (plan_.alpha) codes[3 * plane + row + x] = code_of(pixel[3]);
  }
}

namespace {

// Frame decoding is CPU-bound: its own pool, one thread per processor.
std::size_t decode_threads() {
  return std::max(2u, platform::usable_processor_count());
}

asio::thread_pool& decode_pool() {
  static asio::thread_pool pool(decode_threads());
  return pool;
}

// In quiet mode the decoding yields to the user's work like FFmpeg does:
// threads of their own, lowered at their first frame.
asio::thread_pool& quiet_decode_pool() {
  static asio::thread_pool pool(decode_threads());
  return pool;
}

void lower_quiet_thread() {
  thread_local bool lowered = false;
  if (lowered) return;
  platform::make_this_thread_background();
  lowered = true;
}

struct RawFrame {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// One frame on its way: decoded on a helper thread, collected in order.
struct Slot {
  explicit Slot(const asio::any_io_executor& executor) : done(executor) {}
  platform::LoopFlag done;
  std::shared_ptr<const RawFrame> frame;
  std::exception_ptr failure;
  bool repeat = false;  // a held frame: the previous frame again
};

std::shared_ptr<const RawFrame> decode_frame(const ExrFeedPlan& plan, const ExrRowEncoder& encoder,
                                             const Frame& frame) {
  const std::filesystem::path path = platform::path_from_utf8(frame.path);
  const ExrFrameInfo info = inspect_exr_frame(path);
  if (info.width != plan.width || info.height != plan.height)
    throw ExrReadFailure(fmt::format("its picture is {}x{}, the sequence's is {}x{}", info.width, info.height,
                                     plan.width, plan.height));
  auto raw = std::make_shared<RawFrame>();
  raw->size = exr_raw_frame_size(plan);
  raw->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(raw->size);
  std::vector<float> scratch(static_cast<std::size_t>(plan.width) * 4);
  int rows = 0;
  read_exr_frame(path, plan.read, [&](int y, const float* rgba) {
    std::copy_n(rgba, scratch.size(), scratch.begin());
    encoder.encode(y, scratch.data(), raw->bytes.get());
    ++rows;
  });
  if (rows != plan.height) throw ExrReadFailure(fmt::format("{} of {} rows decoded", rows, plan.height));
  return raw;
}

std::string frame_failure(const Frame& frame, std::exception_ptr failure) {
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  return fmt::format("Frame {} ({}) cannot be read: {}", frame.number,
                     platform::path_from_utf8(frame.path).filename().string(), reason);
}

}  // namespace

Task<void> feed_exr_frames(std::shared_ptr<const ExrFeedPlan> plan, transcoder::ChildInput& input) {
  const auto executor = co_await asio::this_coro::executor;
  const auto encoder = std::make_shared<const ExrRowEncoder>(*plan);
  const std::size_t frame_size = std::max<std::size_t>(1, exr_raw_frame_size(*plan));
  const std::size_t held_limit =
      std::clamp(HELD_BYTES / frame_size, MIN_HELD_FRAMES, decode_threads() + 1);

  const bool quiet = config::get_settings().quiet();
  std::deque<std::shared_ptr<Slot>> pending;
  std::size_t next = 0;
  const auto start_next = [&] {
    const std::size_t index = next++;
    auto slot = std::make_shared<Slot>(executor);
    pending.push_back(slot);
    if (index > 0 && plan->frames[index].path == plan->frames[index - 1].path) {
      slot->repeat = true;
      slot->done.set();
      return;
    }
    // The helper owns what it reads: a failed feed may end this coroutine first.
    auto work = [plan, encoder, index, quiet] {
      if (quiet) lower_quiet_thread();
      return decode_frame(*plan, *encoder, plan->frames[index]);
    };
    asio::co_spawn(executor, run_blocking_on(quiet ? quiet_decode_pool() : decode_pool(), std::move(work)),
                   [slot](std::exception_ptr failure, std::shared_ptr<const RawFrame> frame) {
                     slot->failure = failure;
                     slot->frame = std::move(frame);
                     slot->done.set();
                   });
  };

  std::shared_ptr<const RawFrame> previous;
  std::size_t written = 0;
  while (next < plan->frames.size() && pending.size() < held_limit) start_next();
  while (!pending.empty()) {
    const auto slot = pending.front();
    co_await slot->done.wait();
    pending.pop_front();
    if (slot->failure) throw RuntimeFailure(frame_failure(plan->frames[written], slot->failure));
    if (!slot->repeat) previous = slot->frame;
    if (next < plan->frames.size()) start_next();
    if (!co_await input.write(asio::buffer(previous->bytes.get(), previous->size))) co_return;
    ++written;
  }
}

}  // namespace vexmoor::sequence
