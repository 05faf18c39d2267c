#pragma once
// File-system steps shared by the file, attachment and archive commands. Failures
// are the texts the page sees: `system_error_text` for the system's errors.
#include <expected>
#include <string>
#include <string_view>

namespace tessary::bridge::fs {

// A path goes to the system as a C string, so a NUL inside it would silently cut it;
// such a path is refused with kPathNulText.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The path without its last component ("" when it has only one, "/" for a child of
// the root); trailing slashes are not a component.
std::string parent_of(std::string_view path);

// Creates the folder and every missing ancestor (mode 0777 before the umask);
// folders that exist already are fine. Folders made before a failure stay.
std::expected<void, std::string> create_dir_all(const std::string& path);

// Reads from `fd` until end of file or until `max` bytes are in; `expected` is the
// size the caller believes the file has, to allocate once.
std::expected<std::string, std::string> read_up_to(int fd, std::size_t max, std::size_t expected = 0);

// Writes all of `data` to `fd`.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard();
  int get() const { return fd_; }
  // Closes now, reporting a failure of the close itself (a late write error).
  std::expected<void, std::string> close();

 private:
  int fd_;
};

}  // namespace tessary::bridge::fs
