#pragma once
#include <string>

namespace vexmoor {

// A fresh random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string uuid4_hex();

}  // namespace vexmoor
