// Sending bytes to sockets from a file the kernel holds: part of the platform layer, in a
// header of its own since only the web server needs it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace platform {

// Bytes copied once into a file that lives in the kernel alone (a memory file on Linux), so
// they can be sent to sockets again and again without passing through this process.
class KernelFile {
 public:
  // Absent where the system has no such file, or when it can't be made.
  static std::optional<KernelFile> FromBytes(std::string_view bytes);

  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;
  ~KernelFile();
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  std::uint64_t size() const { return size_; }

 private:
  friend std::expected<std::size_t, std::error_code> SendFile(
      boost::asio::ip::tcp::socket::native_handle_type, const KernelFile&, std::uint64_t,
      std::size_t);
  KernelFile() = default;
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

// Sends up to `n` bytes of `file` from `offset` on the connected socket `sock`, which is in
// non-blocking mode. Gives the bytes sent, or std::errc::operation_would_block while the
// socket's buffer is full.
std::expected<std::size_t, std::error_code> SendFile(
    boost::asio::ip::tcp::socket::native_handle_type sock, const KernelFile& file,
    std::uint64_t offset, std::size_t n);

// Sends what it can of `bytes` on the connected socket `sock` at once, without waiting, and
// tells the kernel that more follows (the file's bytes), so that a short reply header leaves in
// one packet with them. Gives the bytes sent, std::errc::operation_would_block while the
// socket's buffer is full, or std::errc::not_supported where the system has no such hint.
std::expected<std::size_t, std::error_code> SendHead(
    boost::asio::ip::tcp::socket::native_handle_type sock,
    std::span<const boost::asio::const_buffer> bytes);

}  // namespace platform
