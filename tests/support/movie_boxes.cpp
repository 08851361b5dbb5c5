/*
 * Loads a movie file whole and walks its nested boxes down to the tables that describe each track.
 * read_movie_tracks finds the movie box and hands its track boxes to track_of, which follows paths
 * of box types and decodes what it finds. Boxes are views into the loaded bytes, so those must
 * outlive the walk, while the returned tracks hold copies. A missing optional box leaves its field
 * at the default; a box that overruns its parent throws.
 */
#include "support/movie_boxes.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "support/temp_env.hpp"

namespace vexmoor::testing {
namespace {

// One box: its type and the bytes of its body.
struct Box {
  std::string type;
  std::string_view body;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Reads a big-endian number of up to 8 bytes: 00 00 01 00 gives 256.
  std::uint64_t unsigned_at(std::size_t at, int size) const {
    if (at + static_cast<std::size_t>(size) > bytes_.size()) throw std::runtime_error("box body too short");
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
      value = value << 8 | static_cast<std::uint8_t>(bytes_[at + static_cast<std::size_t>(i)]);
    return value;
  }
  std::int64_t signed_at(std::size_t at, int size) const {
    const std::uint64_t value = unsigned_at(at, size);
    if (size == 8) return static_cast<std::int64_t>(value);
    // Flipping the sign bit and subtracting it extends the sign. For 4 bytes, 0xFFFFFFFF becomes
    // 0x7FFFFFFF, and less 0x80000000 that is -1.
    const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
    return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
  }

 private:
  std::string_view bytes_;
};

// Splits a run of sibling boxes. A box starts with a 4-byte size, which counts the header too, and
// a 4-byte type. Size 1 means that a 64-bit size follows the type; size 0 means that the box
// reaches to the end of its parent.
std::vector<Box> boxes_in(std::string_view bytes) {
  std::vector<Box> boxes;
  const Reader reader(bytes);
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint64_t size = reader.unsigned_at(at, 4);
    std::size_t header = 8;
    if (size == 1) {
      size = reader.unsigned_at(at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A size smaller than the header would make the body length below wrap around.
    if (size < header || at + size > bytes.size()) throw std::runtime_error("box overruns its parent");
    boxes.push_back({std::string(bytes.substr(at + 4, 4)), bytes.substr(at + header, size - header)});
    at += size;
  }
  return boxes;
}

std::optional<Box> child(std::string_view bytes, std::string_view type) {
  for (const Box& box : boxes_in(bytes))
    if (box.type == type) return box;
  return std::nullopt;
}

// Searches each type inside the body of the box found before it, taking the first match at every
// level.
std::optional<Box> descendant(std::string_view bytes, std::initializer_list<std::string_view> path) {
  std::optional<Box> found;
  for (const std::string_view type : path) {
    found = child(found ? found->body : bytes, type);
    if (!found) return std::nullopt;
  }
  return found;
}

std::vector<MovieEdit> edits_of(const Box& elst) {
  const Reader r(elst.body);
  const bool wide = r.unsigned_at(0, 1) == 1;
  const int size = wide ? 8 : 4;
  std::vector<MovieEdit> edits;
  const std::uint64_t count = r.unsigned_at(4, 4);
  std::size_t at = 8;
  // An entry is duration, media time and a 4-byte rate that is skipped: 12 bytes in version 0, 20
  // in version 1.
  for (std::uint64_t i = 0; i < count; ++i, at += 2 * static_cast<std::size_t>(size) + 4)
    edits.push_back({static_cast<std::int64_t>(r.unsigned_at(at, size)), r.signed_at(at + size, size)});
  return edits;
}

// Runs of (sample count, value) of an stts or ctts box, one value per sample.
std::vector<std::int64_t> per_sample(const Box& table, bool is_signed) {
  const Reader r(table.body);
  std::vector<std::int64_t> values;
  const std::uint64_t runs = r.unsigned_at(4, 4);
  for (std::uint64_t i = 0; i < runs; ++i) {
    const std::size_t at = 8 + 8 * static_cast<std::size_t>(i);
    const std::uint64_t count = r.unsigned_at(at, 4);
    const std::int64_t value =
        is_signed ? r.signed_at(at + 4, 4) : static_cast<std::int64_t>(r.unsigned_at(at + 4, 4));
    // Runs (3, 512) and (1, 256) expand to 512, 512, 512, 256.
    values.insert(values.end(), count, value);
  }
  return values;
}

MovieTrack track_of(const Box& trak) {
  MovieTrack track;
  if (const auto hdlr = descendant(trak.body, {"mdia", "hdlr"}))
    track.handler = std::string(hdlr->body.substr(8, 4));
  if (const auto mdhd = descendant(trak.body, {"mdia", "mdhd"})) {
    const Reader r(mdhd->body);
    // Version 1 stores the two dates before the time scale in 8 bytes instead of 4, moving it from
    // offset 12 to 20.
    track.timescale = static_cast<std::uint32_t>(r.unsigned_at(r.unsigned_at(0, 1) == 1 ? 20 : 12, 4));
  }
  if (const auto elst = descendant(trak.body, {"edts", "elst"})) track.edits = edits_of(*elst);
  const auto stbl = descendant(trak.body, {"mdia", "minf", "stbl"});
  if (!stbl) return track;
  const auto stts = child(stbl->body, "stts");
  const auto ctts = child(stbl->body, "ctts");
  const std::vector<std::int64_t> durations = stts ? per_sample(*stts, false) : std::vector<std::int64_t>{};
  // Version 0 offsets are unsigned by the letter of the standard, but
  // writers and readers treat both versions as signed.
  const std::vector<std::int64_t> offsets = ctts ? per_sample(*ctts, true) : std::vector<std::int64_t>{};
  std::int64_t decode_time = 0;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // A sample without an offset is shown at its decode time. Durations of 512 with offsets 1024,
    // 1536, 512 give 1024, 2048, 1536: decode order, not sorted.
    track.sample_times.push_back(decode_time + (i < offsets.size() ? offsets[i] : 0));
    decode_time += durations[i];
  }
  return track;
}

}  // namespace

std::vector<MovieTrack> read_movie_tracks(const std::filesystem::path& movie) {
  const std::string bytes = read_file(movie);
  const auto moov = child(bytes, "moov");
  if (!moov) throw std::runtime_error("no movie box in " + movie.string());
  std::vector<MovieTrack> tracks;
  for (const Box& box : boxes_in(moov->body))
    if (box.type == "trak") tracks.push_back(track_of(box));
  return tracks;
}

}  // namespace vexmoor::testing
