#include <utility>

#include "platform/files.hpp"

namespace vexmoor::platform {

// No open file is -1 on every system: a descriptor or a handle otherwise.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  close();
}

bool File::is_open() const {
  return handle_ != -1;
}

}  // namespace vexmoor::platform
