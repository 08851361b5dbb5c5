/*
 * Joins an argument list into one string: the first entry gets its own check, each later one
 * follows a blank and passes through quote_windows_argument. An empty list gives an empty string.
 */
#include "platform/process_arguments.hpp"

#include "common/errors.hpp"

namespace vexmoor::platform {

std::string quote_windows_argument(std::string_view argument) {
  // An empty argument must be quoted too, or it would vanish between two blanks.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      const std::string& program = argv[0];
      if (program.find('"') != std::string::npos)
        throw FileNotFoundFailure("Cannot start " + program + ": a program name cannot hold a quote");
      line += program.find_first_of(" \t") == std::string::npos ? program : "\"" + program + "\"";
    } else {
      line += ' ';
      line += quote_windows_argument(argv[i]);
    }
  }
  return line;
}

}  // namespace vexmoor::platform
