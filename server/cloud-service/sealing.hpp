#pragma once
// Keeping the refresh token out of the store in clear (libsodium). A device link's
// secret is known to the polling app and, briefly, to the service at init; from it
// we derive a key pair, store only the public half, and seal the approved refresh
// token to it, so only a poller holding the secret can open it. A site session's
// refresh token is sealed with a key derived from the session cookie, which the
// store knows only hashed.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::cloud_service {

// The public key (base64url) that `link_secret` opens.
std::string link_public_key(std::string_view link_secret);
std::optional<std::string> seal_to_link(std::string_view plain, std::string_view public_key);
std::optional<std::string> open_with_link_secret(std::string_view sealed, std::string_view link_secret);

std::string seal_with_cookie(std::string_view plain, std::string_view cookie);
std::optional<std::string> open_with_cookie(std::string_view sealed, std::string_view cookie);

}  // namespace tessary::cloud_service
