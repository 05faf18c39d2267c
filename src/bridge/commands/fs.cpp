#include "bridge/commands/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/command.hpp"

namespace tessary::bridge::fs {
namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string parent_of(std::string_view path) {
  path = strip_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (path == "/") return "";
  std::string_view parent = strip_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::expected<void, std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    int err = errno;
    if (is_dir(path)) return {};
    return std::unexpected(system_error_text(err));
  }
  // A missing ancestor: make the ancestors first, then try again.
  std::string parent = parent_of(path);
  if (parent.empty() || parent == path) return std::unexpected(system_error_text(ENOENT));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (is_dir(path)) return {};
  return std::unexpected(system_error_text(err));
}

std::expected<std::string, std::string> read_up_to(int fd, std::size_t max, std::size_t expected) {
  std::string data;
  data.reserve(std::min(max, expected) + 1);
  constexpr std::size_t CHUNK = 1 << 20;
  while (data.size() < max) {
    std::size_t want = std::min(CHUNK, max - data.size());
    std::size_t at = data.size();
    data.resize(at + want);
    ssize_t n = ::read(fd, data.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        data.resize(at);
        continue;
      }
      return std::unexpected(system_error_text(errno));
    }
    data.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return data;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FdGuard::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace tessary::bridge::fs
