#pragma once
// How a list of arguments becomes one Windows command line. Windows hands a
// child a single string, and the child's C runtime splits it again; quoting
// by its rules makes every argument (spaces, quotes, trailing backslashes)
// arrive as it was given. Pure text work, built on every system so the rules
// are tested everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::platform {

// One argument quoted for the C runtime's parser: as it is when it holds no
// blank or quote, else in quotes with the backslashes before a quote (or the
// closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The whole command line. The program name is read by other rules (quotes
// only group, backslashes are kept): it is quoted when it holds a blank and
// refused when it holds a quote, which no Windows file name can.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace vexmoor::platform
