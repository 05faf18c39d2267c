#include "outbox.hpp"

#include "common/secrets.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tessary::identity_service {

namespace fs = std::filesystem;

std::expected<Outbox, std::string> Outbox::open(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(cat("cannot create the outbox ", folder, ": ", ec.message()));
  ::chmod(folder.c_str(), 0700);
  return Outbox(folder);
}

std::expected<void, std::string> Outbox::send_reset(const std::string& to, const std::string& link,
                                                    std::int64_t now) const {
  const std::string text = cat("To: ", to,
                               "\r\nSubject: Reimposta la password\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                               "Abbiamo ricevuto una richiesta di reimpostare la password di ",
                               to, ".\r\nPer scegliere una nuova password apri questo collegamento:\r\n\r\n", link,
                               "\r\n\r\nSe non l'hai chiesto tu, ignora questo messaggio.\r\n");
  const std::string name = cat(now, "-", server_common::random_token().substr(0, 12), ".eml");
  const std::string final_path = (fs::path(folder_) / name).string();
  const std::string temp_path = (fs::path(folder_) / ("." + name + ".tmp")).string();
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(cat("cannot write to the outbox: ", std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    std::string error = cat("cannot write to the outbox: ", std::strerror(errno));
    ::unlink(temp_path.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace tessary::identity_service
