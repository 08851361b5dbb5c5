#include "platform/process_arguments.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace vexmoor::platform {
namespace {

// Expected lines follow the C runtime's documented parsing: 2n backslashes
// before a quote give n backslashes, 2n+1 give n and a literal quote, and
// backslashes anywhere else are literal.
TEST(WindowsCommandLineTest, EveryArgumentArrivesAsGiven) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"ffmpeg", "-i", "in.mp4"}, "ffmpeg -i in.mp4"},
      {{R"(C:\Program Files\FFmpeg\ffmpeg.exe)", "-y"}, R"("C:\Program Files\FFmpeg\ffmpeg.exe" -y)"},
      {{"ffmpeg", "a b c"}, R"(ffmpeg "a b c")"},
      {{"ffmpeg", ""}, R"(ffmpeg "")"},
      {{"ffmpeg", R"(ab"c)"}, R"(ffmpeg "ab\"c")"},
      {{"ffmpeg", R"(\)"}, R"(ffmpeg \)"},
      {{"ffmpeg", R"(a\\\b)"}, R"(ffmpeg a\\\b)"},
      {{"ffmpeg", R"(a\"b)"}, R"(ffmpeg "a\\\"b")"},
      {{"ffmpeg", R"(C:\my dir\)"}, R"(ffmpeg "C:\my dir\\")"},
      {{"ffmpeg", R"(C:\out dir\\)"}, R"(ffmpeg "C:\out dir\\\\")"},
      {{"ffmpeg", "tab\there"}, "ffmpeg \"tab\there\""},
      {{"ffmpeg", "-vf", R"(drawtext=text='Frame\: 1':x=20)"},
       R"(ffmpeg -vf "drawtext=text='Frame\: 1':x=20")"},
      {{"ffmpeg", "-metadata", "title=\"Shot 1\" final"}, R"(ffmpeg -metadata "title=\"Shot 1\" final")"},
      {{"ffmpeg", "C:\\Users\\Zoë\\clip 1.mov"}, "ffmpeg \"C:\\Users\\Zoë\\clip 1.mov\""},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

TEST(WindowsCommandLineTest, ProgramNameWithAQuoteIsRefused) {
  EXPECT_THROW(windows_command_line({"ff\"mpeg", "-version"}), FileNotFoundFailure);
}

}  // namespace
}  // namespace vexmoor::platform
