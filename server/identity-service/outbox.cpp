/*
 * Writes password-reset mails as files in a folder instead of sending them. open creates the
 * folder and limits it to its owner. send_reset builds a plain-text message with CRLF line ends,
 * writes it to a hidden temporary file, and renames it into place. File names begin with the given
 * time, so a sorted listing follows the order in which mails were written.
 */
#include "outbox.hpp"

#include "common/files.hpp"
#include "common/secrets.hpp"
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  // Twelve characters of a random token keep two mails written in the same second from sharing a
  // name.
  const std::string name = cat(now, "-", server_common::random_token().substr(0, 12), ".eml");
  const std::string final_path = (fs::path(folder_) / name).string();
  const std::string temp_path = (fs::path(folder_) / ("." + name + ".tmp")).string();
  // Written under a hidden name and renamed: a reader of the folder sees whole
  // mails only.
  auto written = server_common::write_new_private_file(temp_path, text);
  if (!written) return std::unexpected(cat("cannot write to the outbox: ", written.error()));
  // rename within one folder swaps the finished file in under its final name in one step. On
  // failure the temporary file is removed, so hidden leftovers do not pile up.
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    std::string error = cat("cannot write to the outbox: ", std::strerror(errno));
    ::unlink(temp_path.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace tessary::identity_service
