#pragma once
// The reset "mail": instead of sending, the service writes each mail as one file
// in an outbox folder, which tests and developers read. A file is
// <seconds>-<random>.eml, mode 0600, written under a temporary name and renamed,
// so a reader never sees half a mail. Its text:
//
//   To: user@example.com
//   Subject: Reimposta la password
//   Content-Type: text/plain; charset=utf-8
//
//   ...
//   <action url>?mode=resetPassword&oobCode=<code>&apiKey=<key>&lang=it
//
// The link is the body's only line that begins with the action URL.

#include <cstdint>
#include <expected>
#include <string>

namespace tessary::identity_service {

class Outbox {
 public:
  // Creates the folder (0700) when it does not exist.
  static std::expected<Outbox, std::string> open(const std::string& folder);

  // REQUIRES: to holds no line breaks (the service checks e-mails first).
  std::expected<void, std::string> send_reset(const std::string& to, const std::string& link, std::int64_t now) const;

 private:
  explicit Outbox(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

}  // namespace tessary::identity_service
