// The agents' file commands. Paths are used exactly as given (relative to the
// process's current folder; a tilde is an ordinary character) and are not confined.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "bridge/commands.hpp"
#include "bridge/commands/fs.hpp"
#include "bridge/text.hpp"

namespace tessary::bridge {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// The whole file must be valid UTF-8, but only the part before the cut is kept:
// the file is checked as it streams by.
CommandResult cowork_read(const CommandContext&, const std::string& path) {
  if (fs::has_nul(path)) return std::unexpected(std::string(kPathNulText));
  fs::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));

  text::Utf8Decoder decoder;
  text::TextCapture capture;
  auto sink = [&](std::string_view piece) { capture.append(piece); };
  auto buf = std::make_unique<char[]>(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    decoder.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)), sink);
    if (decoder.replaced()) return std::unexpected(std::string(kInvalidUtf8Text));
  }
  decoder.finish(sink);
  if (decoder.replaced()) return std::unexpected(std::string(kInvalidUtf8Text));
  text::Piece piece = text::captured(capture);
  return json(text::cut_reply({&piece, 1}));
}

CommandResult cowork_write(const CommandContext&, const std::string& path, const std::string& content) {
  if (fs::has_nul(path)) return std::unexpected(std::string(kPathNulText));
  if (std::string parent = fs::parent_of(path); !parent.empty()) {
    if (auto made = fs::create_dir_all(parent); !made) return std::unexpected(made.error());
  }
  fs::FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  if (auto written = fs::write_all(fd.get(), content); !written) return std::unexpected(written.error());
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error());
  return json("scritto " + path + " (" + std::to_string(text::count_code_points(content)) + " caratteri)");
}

CommandResult cowork_list(const CommandContext&, const std::string& path) {
  if (fs::has_nul(path)) return std::unexpected(std::string(kPathNulText));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(system_error_text(errno));

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error_text(errno));
      break;
    }
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // The entry's own type decides: a link to a folder is not a folder.
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string name = text::decode_lossy(raw);
    if (folder) name += '/';
    names.push_back(std::move(name));
  }
  // std::string compares bytes unsigned, a prefix first: capitals before small
  // letters, and "a.txt" before "a/".
  std::sort(names.begin(), names.end());
  std::string listing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listing += '\n';
    listing += names[i];
  }
  return json(listing);
}

}  // namespace tessary::bridge
