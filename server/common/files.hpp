#pragma once
// Files a service writes that hold something private (a signing key, a mail with a
// reset link): only their owner may read them, and they are either there whole or
// not at all.

#include <expected>
#include <string>
#include <string_view>

namespace tessary::server_common {

// Creates `path` with mode 0600 (never replacing an existing file: O_EXCL), writes
// `text` whole and flushes it to disk. On failure nothing is left at `path` and the
// error is the system's reason ("No space left on device").
std::expected<void, std::string> write_new_private_file(const std::string& path, std::string_view text);

}  // namespace tessary::server_common
