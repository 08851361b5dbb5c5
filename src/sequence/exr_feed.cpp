/*
 * Decodes a sequence's frames in this process and streams them as headerless raw video into a
 * child process's input. make_exr_feed_plan settles picture size, colour transform and pixel
 * layout once; the input arguments, the frame size and the row encoders derive from that plan and
 * have to agree byte for byte. feed_exr_frames then decodes several frames at a time on a thread
 * pool, each row passing through ExrRowEncoder into a pooled buffer, and writes the finished
 * frames in movie order. Buffers return to the pool through RawFrame's destructor.
 */
#include "sequence/exr_feed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "config/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/system.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence/gap_fill.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
namespace {

static_assert(std::endian::native == std::endian::little, "raw frames are written little-endian");

// Decoded frames held at once, in bytes: a few 4K frames, many small ones.
constexpr std::size_t HELD_BYTES = 192u << 20;
constexpr std::size_t MIN_HELD_FRAMES = 2;
constexpr float CODE_MAX = 65535.0f;

// Floats in (0, 1) indexed by their top 16 bits (exponent and 7 bits of
// mantissa), 64 KB that stay in the cache; the 16 bits below interpolate
// between neighbours, within 2e-6 of the power itself (a 16-bit code is
// 1.5e-5).
constexpr int TABLE_SHIFT = 16;
constexpr std::uint32_t ONE_BITS = 0x3F800000;  // 1.0f
// 16257 entries: index 0x3F80 stands for 1.0 itself, so the largest input below 1.0, at index
// 0x3F7F, still has a right-hand neighbour to interpolate towards.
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
    // The index shifted back is the bit pattern of the input: entry 0x3F00 is 0.5, which a gamma
    // of 2.2 takes to about 0.73.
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
  // Rounds to the nearest code: 0.5 becomes 32768.
  return static_cast<std::uint16_t>(display * CODE_MAX + 0.5f);
}

float through_table(const std::vector<float>& table, float linear) {
  // NaN fails this comparison and gives 0. Values from 1.0 up must also leave before the lookup,
  // where index + 1 would pass the table's end.
  if (!(linear > 0.0f)) return 0.0f;
  if (linear >= 1.0f) return 1.0f;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(linear);
  const std::uint32_t index = bits >> TABLE_SHIFT;
  // The low 16 bits say how far the input lies between two entries: 0.751953125 has the bits
  // 0x3F408000, so index 0x3F40 and fraction 0.5, halfway from the entry for 0.75 to the one for
  // 0.75390625.
  const float fraction = static_cast<float>(bits & ((1u << TABLE_SHIFT) - 1)) / (1u << TABLE_SHIFT);
  return table[index] + (table[index + 1] - table[index]) * fraction;
}

std::size_t bytes_per_pixel(const ExrFeedPlan& plan) {
  if (plan.transform.kind == ExrPictureTransform::Kind::Linear) return 3 * sizeof(float);
  return (plan.alpha ? 4 : 3) * sizeof(std::uint16_t);
}

// The Y'CbCr formats the movie's codecs take, by FFmpeg's name.
std::optional<ExrYuvLayout> yuv_layout_of(const std::string& pixel_format) {
  const ExrYuvLayout layouts[] = {
      {"yuv420p", 1, 1, 8, false},      {"yuv422p", 1, 0, 8, false},      {"yuv420p10le", 1, 1, 10, false},
      {"yuv422p10le", 1, 0, 10, false}, {"yuva444p10le", 0, 0, 10, true},
  };
  for (const ExrYuvLayout& layout : layouts)
    if (layout.pixel_format == pixel_format) return layout;
  return std::nullopt;
}

// Rounds up, so an odd side keeps its last pixel: 1081 with shift 1 gives 541.
std::size_t chroma_side(int side, int shift) {
  return (static_cast<std::size_t>(side) + (1u << shift) - 1) >> shift;
}

// Luma, two chroma planes and optionally alpha at luma size, in samples of one or two bytes.
// 1920x1080 in yuv420p10le: (2073600 + 2 * 518400) * 2 = 6220800 bytes.
std::size_t yuv_frame_size(const ExrFeedPlan& plan) {
  const ExrYuvLayout& yuv = *plan.yuv;
  const std::size_t luma = static_cast<std::size_t>(plan.width) * static_cast<std::size_t>(plan.height);
  const std::size_t chroma =
      chroma_side(plan.width, yuv.chroma_shift_x) * chroma_side(plan.height, yuv.chroma_shift_y);
  return (luma * (yuv.alpha ? 2 : 1) + 2 * chroma) * (yuv.bits > 8 ? 2 : 1);
}

// Writes one code of `bits` at element `index` of a plane: `value` rounded
// to the nearest code and kept in the code range.
inline void put_code(std::uint8_t* plane, std::size_t index, float value, int bits) {
  // The index counts samples, not bytes, while plane is a byte address; callers therefore scale
  // plane offsets by the sample size themselves.
  const float top = static_cast<float>((1 << bits) - 1);
  const auto code = static_cast<std::uint16_t>(std::clamp(value, 0.0f, top) + 0.5f);
  if (bits > 8) {
    reinterpret_cast<std::uint16_t*>(plane)[index] = code;
  } else {
    plane[index] = static_cast<std::uint8_t>(code);
  }
}

}  // namespace

ExrPictureTransform exr_transform_for(const SequenceTranscodeSettings& settings,
                                      std::shared_ptr<const DisplayProcessor> processor) {
  ExrPictureTransform transform;
  transform.gamma = settings.gamma;
  // A studio processor outranks the user's LUT, which outranks the gamma choice; an empty LUT path
  // counts as none. When no branch applies, the default kind stands.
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

std::string unreadable_frame(const Frame& frame, std::string_view reason) {
  return fmt::format("Frame {} ({}) cannot be read: {}", frame.number,
                     platform::path_from_utf8(frame.path).filename().string(), reason);
}

bool decoded_by_service(const SequenceInfo& sequence) {
  return sequence.suffix == ".exr";
}

void check_exr_layer(const std::vector<std::string>& layers, const std::optional<std::string>& layer) {
  if (!layer || layer->empty()) return;
  if (std::find(layers.begin(), layers.end(), *layer) == layers.end()) throw ExrLayerUnknown(*layer, layers);
}

ExrFeedPlan make_exr_feed_plan(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                               const ExrFrameInfo& first, std::int64_t start, std::int64_t end,
                               std::shared_ptr<const DisplayProcessor> processor) {
  ExrFeedPlan plan;
  plan.frames = movie_frames(sequence, start, end);
  // The first frame sets the size for the whole movie; decode_frame rejects a frame that differs.
  plan.width = first.width;
  plan.height = first.height;
  plan.read.layer = settings.layer.value_or("");
  // A studio config decides the colour from the frames as stored.
  plan.read.to_rec709_primaries = !processor;
  // Moves the processor away, so the test of it above has to come first.
  plan.transform = exr_transform_for(settings, std::move(processor));
  plan.alpha = transcoder::to_lower_ascii(settings.codec).starts_with("prores_4444");
  // Converted here unless a LUT of the user's needs RGB, or subsampled
  // chroma meets an odd side (FFmpeg's chain crops those first).
  if (plan.transform.kind != ExrPictureTransform::Kind::Linear) {
    auto layout = yuv_layout_of(output_pixel_format(settings.codec));
    const bool odd = (layout && layout->chroma_shift_x > 0 && plan.width % 2 != 0) ||
                     (layout && layout->chroma_shift_y > 0 && plan.height % 2 != 0);
    if (layout && !odd) plan.yuv = std::move(layout);
  }
  return plan;
}

// The order of tests mirrors exr_raw_frame_size; if format and size disagreed, FFmpeg would cut
// the stream at the wrong frame borders.
std::string exr_raw_pixel_format(const ExrFeedPlan& plan) {
  if (plan.yuv) return plan.yuv->pixel_format;
  if (plan.transform.kind == ExrPictureTransform::Kind::Linear) return "gbrpf32le";
  return plan.alpha ? "gbrap16le" : "gbrp16le";
}

std::size_t exr_raw_frame_size(const ExrFeedPlan& plan) {
  if (plan.yuv) return yuv_frame_size(plan);
  return static_cast<std::size_t>(plan.width) * static_cast<std::size_t>(plan.height) * bytes_per_pixel(plan);
}

// Raw video carries no header, so layout, size and rate must be stated, and before -i, because
// FFmpeg applies options to the input that follows them.
std::vector<std::string> exr_raw_input_args(const ExrFeedPlan& plan, const std::string& frame_rate) {
  return {"-f",          "rawvideo",
          "-pix_fmt",    exr_raw_pixel_format(plan),
          "-video_size", fmt::format("{}x{}", plan.width, plan.height),
          "-framerate",  frame_rate,
          "-i",          "pipe:0"};
}

ExrRowEncoder::ExrRowEncoder(const ExrFeedPlan& plan) : plan_(plan) {
  if (uses_table(plan.transform.kind)) table_ = transfer_table(plan.transform);
}

void ExrRowEncoder::encode(int y, const float* rgba, std::uint8_t* frame) const {
  const std::size_t width = static_cast<std::size_t>(plan_.width);
  const std::size_t plane = width * static_cast<std::size_t>(plan_.height);
  const std::size_t row = static_cast<std::size_t>(y) * width;
  // Planes G, B, R (and A): the order of FFmpeg's gbrp formats, which its
  // scaler converts fastest.
  if (plan_.transform.kind == ExrPictureTransform::Kind::Linear) {
    // Values are not clamped, so light above 1.0 reaches the user's LUT.
    auto* floats = reinterpret_cast<float*>(frame);
    for (std::size_t x = 0; x < width; ++x) {
      floats[row + x] = rgba[4 * x + 1];
      floats[plane + row + x] = rgba[4 * x + 2];
      floats[2 * plane + row + x] = rgba[4 * x];
    }
    return;
  }
  auto* codes = reinterpret_cast<std::uint16_t*>(frame);
  for (std::size_t x = 0; x < width; ++x) {
    const float* pixel = rgba + 4 * x;
    codes[row + x] = code_of(display(pixel[1]));
    codes[plane + row + x] = code_of(display(pixel[2]));
    codes[2 * plane + row + x] = code_of(display(pixel[0]));
    // Alpha is coverage, not light, so it skips the transfer curve.
    if (plan_.alpha) codes[3 * plane + row + x] = code_of(pixel[3]);
  }
}

float ExrRowEncoder::display(float linear) const {
  // An empty table means the values are display values already and need only be limited. NaN is
  // replaced first because std::clamp would pass it on.
  return table_.empty() ? std::clamp(std::isnan(linear) ? 0.0f : linear, 0.0f, 1.0f)
                        : through_table(table_, linear);
}

// Rows have to arrive from the top down with the same `rows` for the whole frame: with vertically
// subsampled chroma it carries the upper row's values to the lower one, and resizing it to an
// unchanged width keeps them.
void ExrRowEncoder::encode_yuv(int y, const float* rgba, std::uint8_t* frame, ExrYuvRows& rows) const {
  const ExrYuvLayout& yuv = *plan_.yuv;
  const std::size_t width = static_cast<std::size_t>(plan_.width);
  const std::size_t luma_plane = width * static_cast<std::size_t>(plan_.height);
  const std::size_t chroma_width = chroma_side(plan_.width, yuv.chroma_shift_x);
  const std::size_t chroma_plane = chroma_width * chroma_side(plan_.height, yuv.chroma_shift_y);
  const std::size_t element = yuv.bits > 8 ? 2 : 1;
  // At 10 bits the factor is 4, which puts black at 64 and white at 940.
  const float scale = static_cast<float>(1 << (yuv.bits - 8));
  // BT.709: Kr 0.2126, Kb 0.0722; limited range, Y 16-235 and C 16-240 at 8 bits.
  rows.cb.resize(width);
  rows.cr.resize(width);
  const bool second_row = yuv.chroma_shift_y > 0 && y % 2 == 1;
  for (std::size_t x = 0; x < width; ++x) {
    const float* pixel = rgba + 4 * x;
    const float r = display(pixel[0]), g = display(pixel[1]), b = display(pixel[2]);
    const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    put_code(frame, static_cast<std::size_t>(y) * width + x, scale * (16.0f + 219.0f * luma), yuv.bits);
    // The divisors are 2 * (1 - Kb) and 2 * (1 - Kr), which bring both differences into -0.5 to
    // 0.5. Pure red has luma 0.2126 and cr 0.5, so code 240 at 8 bits.
    const float cb = (b - luma) / 1.8556f, cr = (r - luma) / 1.5748f;
    rows.cb[x] = second_row ? (rows.cb[x] + cb) / 2 : cb;
    rows.cr[x] = second_row ? (rows.cr[x] + cr) / 2 : cr;
    // Alpha is the fourth plane and uses the full range: 1.0 is 1023 at 10 bits, where white luma
    // is 940.
    if (yuv.alpha)
      put_code(frame + (luma_plane + 2 * chroma_plane) * element, static_cast<std::size_t>(y) * width + x,
               std::clamp(pixel[3], 0.0f, 1.0f) * static_cast<float>((1 << yuv.bits) - 1), yuv.bits);
  }
  // 4:2:0 writes its chroma once both rows of a block are in.
  if (yuv.chroma_shift_y > 0 && !second_row && y + 1 < plan_.height) return;
  const std::size_t chroma_row = static_cast<std::size_t>(y) >> yuv.chroma_shift_y;
  const std::size_t step = std::size_t{1} << yuv.chroma_shift_x;
  for (std::size_t cx = 0; cx < chroma_width; ++cx) {
    float cb = 0, cr = 0;
    std::size_t n = 0;
    // n counts the pixels really summed, so a block cut short by the right edge is still averaged
    // over its own pixels.
    for (std::size_t x = cx * step; x < std::min(width, (cx + 1) * step); ++x, ++n) {
      cb += rows.cb[x];
      cr += rows.cr[x];
    }
    const std::size_t at = chroma_row * chroma_width + cx;
    const float count = static_cast<float>(n);
    put_code(frame + luma_plane * element, at, scale * (128.0f + 224.0f * cb / count), yuv.bits);
    put_code(frame + (luma_plane + chroma_plane) * element, at, scale * (128.0f + 224.0f * cr / count),
             yuv.bits);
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
  // One flag per thread: a thread is lowered once and stays so, which is why quiet work must not
  // run on decode_pool.
  thread_local bool lowered = false;
  if (lowered) return;
  platform::make_this_thread_background();
  lowered = true;
}

// Frame buffers handed back once written: a fresh buffer of many megabytes
// for every frame cost more in page faults than the decoding itself.
class BufferPool {
 public:
  explicit BufferPool(std::size_t size) : size_(size) {}
  std::unique_ptr<std::uint8_t[]> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    // The contents are undefined, and a reused buffer still holds an older picture, so whoever
    // takes one must write every byte.
    return std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  }
  void give_back(std::unique_ptr<std::uint8_t[]> buffer) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  std::size_t size() const { return size_; }

 private:
  const std::size_t size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

struct RawFrame {
  RawFrame(std::shared_ptr<BufferPool> from)
      : pool(std::move(from)), bytes(pool->take()), size(pool->size()) {}
  RawFrame(const RawFrame&) = delete;
  RawFrame& operator=(const RawFrame&) = delete;
  ~RawFrame() { pool->give_back(std::move(bytes)); }
  // Declared before bytes and size, which are initialised from it. Shared ownership keeps the pool
  // alive until the last frame has returned its buffer.
  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// One frame on its way: decoded on a helper thread, collected in order.
struct Slot {
  explicit Slot(const asio::any_io_executor& executor) : done(executor) {}
  // Set last: frame and failure may be read only after it.
  platform::LoopFlag done;
  std::shared_ptr<const RawFrame> frame;
  std::exception_ptr failure;
  bool repeat = false;  // a held frame: the previous frame again
};

std::shared_ptr<const RawFrame> decode_frame(const ExrFeedPlan& plan, const ExrRowEncoder& encoder,
                                             const std::shared_ptr<BufferPool>& buffers, const Frame& frame) {
  const std::filesystem::path path = platform::path_from_utf8(frame.path);
  const ExrFrameInfo info = inspect_exr_frame(path);
  // Must come before any row is written: the buffer is sized for the plan, and a larger picture
  // would run past its end.
  if (info.width != plan.width || info.height != plan.height)
    throw ExrReadFailure(fmt::format("its picture is {}x{}, the sequence's is {}x{}", info.width, info.height,
                                     plan.width, plan.height));
  auto raw = std::make_shared<RawFrame>(buffers);
  // A studio processor converts in place: it works on a copy of the row.
  const auto& processor = plan.transform.processor;
  std::vector<float> scratch(processor ? static_cast<std::size_t>(plan.width) * 4 : 0);
  int rows = 0;
  ExrYuvRows yuv_rows;
  read_exr_frame(path, plan.read, [&](int y, const float* rgba) {
    if (processor) {
      std::copy_n(rgba, scratch.size(), scratch.begin());
      processor->apply_rgba(scratch.data(), plan.width);
      rgba = scratch.data();
    }
    if (plan.yuv) {
      encoder.encode_yuv(y, rgba, raw->bytes.get(), yuv_rows);
    } else {
      encoder.encode(y, rgba, raw->bytes.get());
    }
    ++rows;
  });
  // A short read would otherwise leave rows of an older picture in the reused buffer.
  if (rows != plan.height) throw ExrReadFailure(fmt::format("{} of {} rows decoded", rows, plan.height));
  return raw;
}

std::string frame_failure(const Frame& frame, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return unreadable_frame(frame, e.what());
  }
}

}  // namespace

Task<void> feed_exr_frames(std::shared_ptr<const ExrFeedPlan> plan, transcoder::ChildInput& input) {
  const auto executor = co_await asio::this_coro::executor;
  const auto encoder = std::make_shared<const ExrRowEncoder>(*plan);
  // At least 1, because the size divides HELD_BYTES below.
  const std::size_t frame_size = std::max<std::size_t>(1, exr_raw_frame_size(*plan));
  const auto buffers = std::make_shared<BufferPool>(frame_size);
  // A 3840x2160 frame of 16-bit RGB takes 49766400 bytes, so four are held, given three or more
  // threads. The upper bound is at least 3, which keeps the clamp's limits in order.
  const std::size_t held_limit = std::clamp(HELD_BYTES / frame_size, MIN_HELD_FRAMES, decode_threads() + 1);

  const bool quiet = config::get_settings().quiet();
  std::deque<std::shared_ptr<Slot>> pending;
  std::size_t next = 0;
  const auto start_next = [&] {
    const std::size_t index = next++;
    auto slot = std::make_shared<Slot>(executor);
    pending.push_back(slot);
    // The same file twice in a row is not decoded again; the writing loop sends the previous
    // buffer once more. Index 0 is always decoded, so a repeat has a frame to fall back on.
    if (index > 0 && plan->frames[index].path == plan->frames[index - 1].path) {
      slot->repeat = true;
      slot->done.set();
      return;
    }
    // The helper owns what it reads: a failed feed may end this coroutine first.
    auto work = [plan, encoder, buffers, index, quiet] {
      if (quiet) lower_quiet_thread();
      return decode_frame(*plan, *encoder, buffers, plan->frames[index]);
    };
    // The handler keeps the slot alive by itself, so a frame finishing after the feed has ended
    // still has a place to land.
    asio::co_spawn(executor, run_blocking_on(quiet ? quiet_decode_pool() : decode_pool(), std::move(work)),
                   [slot](std::exception_ptr failure, std::shared_ptr<const RawFrame> frame) {
                     slot->failure = failure;
                     slot->frame = std::move(frame);
                     slot->done.set();
                   });
  };

  std::shared_ptr<const RawFrame> previous;
  // Slots leave the queue in frame order, so this count is also the index of the frame at its
  // front.
  std::size_t written = 0;
  while (next < plan->frames.size() && pending.size() < held_limit) start_next();
  while (!pending.empty()) {
    const auto slot = pending.front();
    co_await slot->done.wait();
    pending.pop_front();
    if (slot->failure) throw RuntimeFailure(frame_failure(plan->frames[written], slot->failure));
    if (!slot->repeat) previous = slot->frame;
    // Started before the write, so decoding goes on while the child takes in this frame. The pop
    // above has made room, which keeps the queue within held_limit.
    if (next < plan->frames.size()) start_next();
    // A write that reports false ends the feed without an error; `previous` holds the buffer for
    // as long as the write needs it.
    if (!co_await input.write(asio::buffer(previous->bytes.get(), previous->size))) co_return;
    ++written;
  }
}

}  // namespace vexmoor::sequence
