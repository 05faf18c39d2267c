// Reading attached files for the page: text-like files as an AttachmentDoc with at
// most 8 MiB of content, other files (PDF) as base64 of at most 32 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bridge/commands.hpp"
#include "bridge/commands/fs.hpp"
#include "bridge/text.hpp"

namespace tessary::bridge {
namespace {

constexpr std::uint64_t TEXT_LIMIT = 8ull * 1024 * 1024;
constexpr std::uint64_t BINARY_LIMIT = 32ull * 1024 * 1024;
constexpr std::string_view NOT_A_FILE = "non è un file";
constexpr std::string_view BINARY_TOO_LARGE = "file oltre 32MB: riducilo prima di portarlo nell'Workloft";

// The size of the regular file at `path` (links followed), or nothing for a path
// that is missing, cannot be examined, or is anything but a regular file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  if (fs::has_nul(path)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The last component of the path, as the user would name the file.
std::string last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return "";
  return text::decode_lossy(last);
}

std::expected<std::string, std::string> read_prefix(const std::string& path, std::uint64_t max, std::uint64_t size) {
  fs::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  return fs::read_up_to(fd.get(), max, size);
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

CommandResult bridge_read_file(const CommandContext&, const std::string& path) {
  auto size = regular_file_size(path);
  if (!size) return std::unexpected(std::string(NOT_A_FILE));
  // The size comes from the metadata, so nothing past the cut is ever read.
  auto bytes = read_prefix(path, TEXT_LIMIT, *size);
  if (!bytes) return std::unexpected(bytes.error());
  json doc = json::object();
  doc["path"] = path;
  doc["name"] = last_component(path);
  doc["size"] = *size;
  doc["truncated"] = *size > TEXT_LIMIT;
  doc["content"] = text::decode_lossy(*bytes);
  return doc;
}

CommandResult bridge_read_binary(const CommandContext&, const std::string& path) {
  auto size = regular_file_size(path);
  if (!size) return std::unexpected(std::string(NOT_A_FILE));
  if (*size > BINARY_LIMIT) return std::unexpected(std::string(BINARY_TOO_LARGE));
  auto bytes = read_prefix(path, std::numeric_limits<std::size_t>::max(), *size);
  if (!bytes) return std::unexpected(bytes.error());
  return json(base64(*bytes));
}

}  // namespace tessary::bridge
