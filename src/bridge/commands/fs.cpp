/*
 * Carries out the file-system steps the commands share: deriving a parent path, creating a chain
 * of folders, reading a descriptor into one string, writing a string out, and closing a descriptor
 * while reporting the close's own failure. create_dir_all uses parent_of to climb to an ancestor
 * that exists. read_up_to sizes its first buffer from the caller's expected size, then tops it up
 * in 1 MiB chunks. Each system failure becomes a text through system_error_text.
 */
#include "bridge/commands/fs.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
  // After stripping, the root is still "/" and has a slash at 0, so it needs its own answer: no
  // parent.
  if (path == "/") return "";
  // For "/a/b//" the strip gives "/a/b", and the slash at 3 leaves "/a". For "/a" the prefix is
  // empty, so the root is returned.
  std::string_view parent = strip_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::expected<void, std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    // errno is saved first because is_dir's stat may overwrite it. EEXIST, or any other error,
    // counts as success when a folder is now at the path, including one made meanwhile.
    int err = errno;
    if (is_dir(path)) return {};
    return std::unexpected(system_error_text(err));
  }
  // A missing ancestor: make the ancestors first, then try again.
  std::string parent = parent_of(path);
  // With no parent to make, the ENOENT stands; parent == path stops a recursion that would not
  // shrink.
  if (parent.empty() || parent == path) return std::unexpected(system_error_text(ENOENT));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (is_dir(path)) return {};
  return std::unexpected(system_error_text(err));
}

namespace {

// Large buffers are filled once and handed on whole; asking for huge pages spares
// the many small page faults that a fresh 64 MiB buffer otherwise costs.
void advise_huge_pages(char* p, std::size_t n) {
  constexpr std::uintptr_t HUGE = 2 * 1024 * 1024;
  // Rounds the start up and the end down to 2 MiB boundaries, so only whole pages inside the
  // buffer are advised. For example, p=0x1000 and n=8 MiB give begin 0x200000 and end 0x800000.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(HUGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads into p[0, n) until it is full or the file ends; the bytes read, or -errno.
ssize_t fill(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::expected<std::string, std::string> read_up_to(int fd, std::size_t max, std::size_t expected) {
  std::string data;
  int error = 0;
  // One byte over the expected size shows whether the file grew meanwhile.
  std::size_t first = std::min(max, expected < max ? expected + 1 : expected);
  data.resize_and_overwrite(first, [&](char* p, std::size_t n) {
    if (n >= (4u << 20)) advise_huge_pages(p, n);
    ssize_t got = fill(fd, p, n);
    if (got < 0) {
      error = static_cast<int>(-got);
      // On a read error the string keeps no bytes, and the errno leaves the lambda through
      // `error`.
      return std::size_t{0};
    }
    return static_cast<std::size_t>(got);
  });
  if (error != 0) return std::unexpected(system_error_text(error));
  // Fewer bytes than asked means end of file, so for a file no larger than expected this one read
  // is all.
  if (data.size() < first) return data;  // the file ended

  constexpr std::size_t CHUNK = 1 << 20;
  // The file held at least the first request, so reading goes on in 1 MiB steps until max or a
  // short read.
  while (data.size() < max) {
    std::size_t at = data.size();
    std::size_t want = std::min(CHUNK, max - at);
    ssize_t got = 0;
    data.resize_and_overwrite(at + want, [&](char* p, std::size_t) {
      got = fill(fd, p + at, want);
      // The string keeps only the bytes actually read, so an error or end of file trims the extra
      // room.
      return at + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0) return std::unexpected(system_error_text(static_cast<int>(-got)));
    if (static_cast<std::size_t>(got) < want) break;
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
    // A partial write drops what was taken and writes the rest on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FdGuard::close() {
  int fd = fd_;
  // The descriptor is given up before closing, so the destructor never closes it again, even when
  // close fails.
  fd_ = -1;
  // EINTR from close is not reported as a failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace tessary::bridge::fs
