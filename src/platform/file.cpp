// The parts of File that do not depend on the kind of handle.
#include "platform/platform.hpp"

namespace platform {

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}
File::~File() { Close(); }

}  // namespace platform
