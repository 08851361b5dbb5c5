// Burn-ins drawn by the system FFmpeg with the shipped font: labels and
// timecodes compared picture for picture (per-frame MD5) against the same
// text read from a file, which no escaping touches; and no drawtext of the
// service asks fontconfig for a font.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/system.hpp"

#include "sequence/burn_in_font.hpp"
#include "sequence/burn_in_text.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence/sequence_transcode.hpp"
#include "sequence/timecode.hpp"
#include "support/temp_env.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::burn_in_case {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The burn-in's own style, for references drawn the same way.
constexpr const char* BURN_IN_STYLE =
    ":fontsize=h/30:fontcolor=white:borderw=2:bordercolor=black:x=20:y=h-th-20";
// Centred text: blanks at either end of a label move it.
constexpr const char* CENTRED_STYLE = ":fontsize=28:fontcolor=white:x=(w-tw)/2:y=(h-th)/2";

// Result of one FFmpeg run. Filling it checks nothing, so a test asserts exit_code before it
// trusts frame_md5s.
struct ChainRun {
  int exit_code = 0;
  Strings frame_md5s;  // one per frame, in order
  // With `-v error`, a run that has nothing to complain about leaves this empty, which is why
  // tests compare it with "".
  std::string errors;
};

// `frames` black frames at `rate` through `chain`, as FFmpeg's per-frame MD5s.
ChainRun run_chain(const std::string& chain, int frames = 1, const std::string& rate = "25") {
  // The helper supplies the io_context, and the lambda hands back what run_process yields;
  // `options` is moved into the call because nothing here needs it afterwards.
  const auto result = transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    // The source is synthetic, so the chain under test is the one thing that shapes the picture.
    // The appended format=gray reduces the hash to brightness, and the final "-" sends the
    // framemd5 report to stdout, where the parsing below finds it.
    options.argv = {transcoder::test::SYSTEM_FFMPEG,
                    "-hide_banner",
                    "-nostdin",
                    "-v",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "color=c=black:s=640x360:r=" + rate,
                    "-vf",
                    chain + ",format=gray",
                    "-frames:v",
                    std::to_string(frames),
                    "-f",
                    "framemd5",
                    "-"};
    options.timeout = std::chrono::seconds(60);
    return transcoder::run_process(io, std::move(options));
  });
  ChainRun run{result.exit_code, {}, result.stderr_text};
  // framemd5 writes header lines starting with '#', then one comma-separated line per frame whose
  // last field is the hash. The blank after the last comma stays in the string, which does no harm
  // because hashes are compared with others cut the same way.
  std::istringstream lines(result.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    run.frame_md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return run;
}

// A drawtext that reads `text` from a file and draws it without expansion.
std::string drawtext_from_file(const fs::path& file, const std::string& text, const std::string& style) {
  // The file has to be on disk before FFmpeg opens it. A second call with the same path replaces
  // the text, so drawtexts that share one run need a file of their own.
  vexmoor::testing::write_file(file, text);
  // expansion=none turns off drawtext's own % and backslash sequences, so the file's bytes are
  // what gets drawn. The path still needs escaping, since it stands inside the filter string.
  return "drawtext=" + drawtext_font_option() +
         ":expansion=none:textfile=" + escape_filter_value(file.string()) + style;
}

// GoogleTest makes a new fixture object for each test, so text files from one test cannot reach
// another.
class BurnInTest : public ::testing::Test {
 protected:
  fs::path text_file(const std::string& name) const { return temp_.path() / name; }

 private:
  vexmoor::testing::TempDir temp_;
};

TEST_F(BurnInTest, LabelsAreDrawnAsTyped) {
  // The labels mix characters that mean something to FFmpeg's filter syntax (colon, comma,
  // semicolon, quote, backslash, brackets), drawtext's % expansion, non-ASCII letters, and blanks
  // at the ends that a parser could trim.
  const char* labels[] = {
      "Shot 010: take 2",
      "it's 50% done, v3; final",
      R"(C:\shots\010 'a' % \\ ,; [v2] a=b)",
      R"(%{pts} %{eif:n:d} \n)",  // expansion sequences drawn, not expanded
      "Zoë Ørsted – Ünïcødé ß",
      "Кадр 12 Ω λ",
      "  blanks at both ends  ",
  };
  // "null" passes the black frame through unchanged. Comparing against it below catches the case
  // where both drawtexts put nothing on the picture and so agree with each other.
  const ChainRun blank = run_chain("null");
  for (const char* label : labels) {
    SCOPED_TRACE(label);
    const ChainRun drawn =
        run_chain("drawtext=" + drawtext_font_option() + ":text=" + drawtext_literal(label) + CENTRED_STYLE);
    // label.txt is rewritten on each pass, which works because run_chain finishes with it before
    // the next label is written.
    const ChainRun expected = run_chain(drawtext_from_file(text_file("label.txt"), label, CENTRED_STYLE));
    ASSERT_EQ(drawn.exit_code, 0) << drawn.errors;
    ASSERT_EQ(expected.exit_code, 0) << expected.errors;
    EXPECT_EQ(drawn.errors, "");
    EXPECT_EQ(drawn.frame_md5s, expected.frame_md5s);
    EXPECT_NE(drawn.frame_md5s, blank.frame_md5s);
  }
  // The blanks are part of the picture: trimmed, the label would sit elsewhere.
  EXPECT_NE(run_chain(drawtext_from_file(text_file("trimmed.txt"), "blanks at both ends", CENTRED_STYLE))
                .frame_md5s,
            run_chain(drawtext_from_file(text_file("padded.txt"), " blanks at both ends", CENTRED_STYLE))
                .frame_md5s);
}

// Each frame's burn-in against the text it should show, from frame 0 on:
// "Frame: N | HH:MM:SS:FF | label", drop-frame labels skipped at 29.97 and 59.94.
TEST_F(BurnInTest, TimecodeOfEveryFrameMatchesItsSmpteText) {
  struct Case {
    const char* what;
    double fps;
    std::int64_t first;
    std::optional<HeaderTimecode> header;
  };
  // Starts lie just before a rollover. At 25 fps, frame 1498 is 00:00:59:23, so the third picture
  // (1500) reaches 00:01:00:00. At 29.97, frame 1798 is 00:00:59:28 and 1800 is labelled
  // 00:01:00:02, because 00 and 01 are skipped. The header case starts at 01:02:59:23 and reaches
  // 01:03:00:00 two pictures later, while the frame number drawn still starts at 1001.
  const Case cases[] = {
      {"24 fps from frame 1001", 24.0, 1001, std::nullopt},
      {"23.976 across midnight", 24000.0 / 1001.0, 24 * 86400 - 2, std::nullopt},
      {"25 fps into the next minute", 25.0, 1498, std::nullopt},
      {"29.97 drops two labels at the minute", 30000.0 / 1001.0, 1798, std::nullopt},
      {"29.97 drops none at the tenth minute", 30000.0 / 1001.0, 17980, std::nullopt},
      {"59.94 drops four labels at the minute", 60000.0 / 1001.0, 3594, std::nullopt},
      {"60 fps into the next minute", 60.0, 3598, std::nullopt},
      {"the header's timecode, not the frame number", 25.0, 1001, HeaderTimecode{1, 2, 59, 23, false}},
  };
  constexpr int FRAMES = 5;
  const std::string label = "Shot 010: v2, 50% 'ok'; Zoë";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceInfo sequence;
    sequence.suffix = ".png";
    sequence.frame_range.first = c.first;
    // The range is inclusive, hence the - 1: five frames from 1001 end at 1005.
    sequence.frame_range.last = c.first + FRAMES - 1;
    if (c.header) sequence.source_header = SourceHeader{c.first, c.header, std::nullopt};
    SequenceTranscodeSettings settings;
    settings.fps = c.fps;
    settings.burn_in_timecode = true;
    settings.burn_in_text = label;
    // The expected text is built from this count and timecode_text, so the test checks what is
    // drawn against those two functions, not their arithmetic.
    const std::int64_t first_timecode = first_picture_timecode_frames(sequence, settings);

    Strings references;
    for (int k = 0; k < FRAMES; ++k) {
      const std::string text =
          fmt::format("Frame: {} | {} | {}", c.first + k, timecode_text(first_timecode + k, c.fps), label);
      // One drawtext per frame, each enabled where FFmpeg's frame counter n, which starts at 0,
      // equals k. Chained together they show exactly one text on each picture. All the files are
      // read in the same run, hence a name per frame.
      references.push_back(
          drawtext_from_file(text_file(fmt::format("frame{}.txt", k)), text,
                             ":enable=" + escape_filter_value(fmt::format("eq(n,{})", k)) + BURN_IN_STYLE));
    }
    const std::string rate = frame_rate_text(c.fps);
    const ChainRun drawn = run_chain(build_burnin_filter(sequence, settings), FRAMES, rate);
    const ChainRun expected = run_chain(fmt::format("{}", fmt::join(references, ",")), FRAMES, rate);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.errors;
    ASSERT_EQ(expected.exit_code, 0) << expected.errors;
    // A fatal check, because the loop below indexes up to FRAMES - 1.
    ASSERT_EQ(drawn.frame_md5s.size(), static_cast<std::size_t>(FRAMES));
    EXPECT_EQ(drawn.frame_md5s, expected.frame_md5s);
    // Neighbouring frames carry different numbers, so equal hashes would mean the text stands
    // still or is not drawn.
    for (int k = 1; k < FRAMES; ++k) EXPECT_NE(drawn.frame_md5s[k], drawn.frame_md5s[k - 1]) << k;
  }
}

TEST_F(BurnInTest, TimecodeTakesThePlaceOfTheTimeStamp) {
  SequenceInfo sequence;
  sequence.frame_range.first = 1001;
  SequenceTranscodeSettings settings;
  EXPECT_FALSE(draws_burn_in(settings));
  settings.burn_in_tc = true;
  // The two backslashes are part of the filter string: they carry the colon through FFmpeg's
  // nested parsing, so that it reaches the pts expansion as its argument separator.
  EXPECT_NE(build_burnin_filter(sequence, settings).find(R"(%{pts\\:hms})"), std::string::npos);
  // Switched off again so that the checks below see burn_in_timecode alone.
  settings.burn_in_tc = false;
  settings.burn_in_timecode = true;
  EXPECT_TRUE(draws_burn_in(settings));
  EXPECT_EQ(build_burnin_filter(sequence, settings).find("pts"), std::string::npos);
  EXPECT_NE(build_video_filters(sequence, settings).find("drawtext="), std::string::npos);
}

// A broken fontconfig set-up is where a Windows FFmpeg crashes; here it
// only complains, which shows whether drawtext asked it at all.
TEST_F(BurnInTest, NoFontconfigLookup) {
  vexmoor::testing::write_file(text_file("fonts.conf"), "not a fontconfig file <");
  vexmoor::testing::ScopedEnv env;
  // Set in this process's environment so that the FFmpeg processes started below inherit it.
  env.set("FONTCONFIG_FILE", text_file("fonts.conf").string());

  // Control run: a drawtext without a font has to provoke the complaint. Without this proof, the
  // empty errors of the named run would show nothing.
  const ChainRun unnamed = run_chain("drawtext=text=x");
  EXPECT_NE(unnamed.errors.find("Fontconfig"), std::string::npos) << unnamed.errors;

  SequenceInfo sequence;
  sequence.frame_range.first = 1001;
  SequenceTranscodeSettings settings;
  settings.burn_in_tc = true;
  settings.burn_in_text = "Shot 010";
  const std::string filter = build_burnin_filter(sequence, settings);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the font
  // option comes first in the drawtext.
  EXPECT_EQ(filter.rfind("drawtext=" + drawtext_font_option() + ":", 0), 0u) << filter;
  const ChainRun named = run_chain(filter);
  EXPECT_EQ(named.exit_code, 0) << named.errors;
  EXPECT_EQ(named.errors, "");
}

TEST_F(BurnInTest, FontShipsBesideTheExecutable) {
  const fs::path font = burn_in_font_path();
  EXPECT_EQ(font.parent_path(), platform::executable_dir());
  // file_size throws if the font is missing, so that also fails the test. The lower bound rules
  // out an empty or stub file.
  EXPECT_GT(fs::file_size(font), 100'000u);
  EXPECT_TRUE(fs::exists(font.parent_path() / "DejaVuSansMono-LICENSE.txt"));
}

}  // namespace vexmoor::sequence::burn_in_case
