/*
 * Loads the RSA key that signs tokens from a PEM file. When create is set and the file is absent,
 * it first generates a 2048-bit key and writes it. If that write fails but a file now exists, it
 * reads that file instead, so the key written by another process wins.
 */
#include "signing_key.hpp"

#include "common/files.hpp"
#include "text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessary::identity_service {

std::expected<server_common::RsaKey, std::string> load_signing_key(const std::string& path, bool create) {
  std::error_code ec;
  if (create && !std::filesystem::exists(path, ec)) {
    auto key = server_common::RsaKey::generate(2048);
    if (!key) return std::unexpected(key.error());
    auto pem = key->private_pem();
    if (!pem) return std::unexpected(pem.error());
    // O_EXCL: two services started on one folder at once never overwrite each
    // other's key; the loser reads the winner's.
    auto written = server_common::write_new_private_file(path, *pem);
    if (written) return *key;
    // The write failed, yet a file exists: another process made it first, so fall through and read
    // that one rather than refuse.
    if (!std::filesystem::exists(path, ec)) return std::unexpected(cat("cannot create ", path, ": ", written.error()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(cat("cannot read the signing key ", path));
  std::ostringstream text;
  text << in.rdbuf();
  auto key = server_common::RsaKey::from_private_pem(text.str());
  if (!key) return std::unexpected(cat("signing key ", path, ": ", key.error()));
  // This also covers keys read from disk, so a short key put there by hand is refused rather than
  // used.
  if (key->bits() < 2048) return std::unexpected(cat("signing key ", path, " is shorter than 2048 bits"));
  return *key;
}

}  // namespace tessary::identity_service
