#include "signing_key.hpp"

#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessary::identity_service {

namespace {

std::expected<void, std::string> write_private(const std::string& path, const std::string& text) {
  // O_EXCL: two services started on one folder at once never overwrite each
  // other's key; the loser reads the winner's.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(cat("cannot create ", path, ": ", std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(cat("cannot write ", path));
  }
  return {};
}

}  // namespace

std::expected<server_common::RsaKey, std::string> load_signing_key(const std::string& path, bool create) {
  std::error_code ec;
  if (create && !std::filesystem::exists(path, ec)) {
    auto key = server_common::RsaKey::generate(2048);
    if (!key) return std::unexpected(key.error());
    auto pem = key->private_pem();
    if (!pem) return std::unexpected(pem.error());
    auto written = write_private(path, *pem);
    if (written) return *key;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(written.error());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(cat("cannot read the signing key ", path));
  std::ostringstream text;
  text << in.rdbuf();
  auto key = server_common::RsaKey::from_private_pem(text.str());
  if (!key) return std::unexpected(cat("signing key ", path, ": ", key.error()));
  if (key->bits() < 2048) return std::unexpected(cat("signing key ", path, " is shorter than 2048 bits"));
  return *key;
}

}  // namespace tessary::identity_service
