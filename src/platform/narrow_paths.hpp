#pragma once
// File names for libraries inside child programs that open files by narrow
// names. FreeType in a Windows FFmpeg reads a font file's name in the
// system's code page, not as UTF-8, so a folder named with a letter outside
// ASCII (a user's profile, often) hides the file from it.
#include <filesystem>
#include <string>

namespace vexmoor::platform {

// The name of an existing file that such a library can open, as UTF-8
// text: the path itself on POSIX systems and for ASCII paths; on Windows
// otherwise its short (8.3) name when that is ASCII, else the path itself
// (the volume keeps no short names).
std::string path_for_narrow_open(const std::filesystem::path& path);

}  // namespace vexmoor::platform
