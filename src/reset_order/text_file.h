#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/folders.h"

namespace tmnv {

// The text of a file's bytes as UTF-8. A byte-order mark of UTF-8, UTF-16 (either byte order)
// or UTF-32 (either byte order) selects that encoding and is dropped; without one the bytes are
// UTF-8. A byte sequence that is not valid in the encoding becomes U+FFFD; that is no failure.
std::string DecodeText(std::string_view bytes);

// Reads a whole file of at most `max_bytes` bytes through the platform and decodes it as
// above. Fails as the platform's ReadAllBytes fails (a larger file: code 223).
std::string ReadAllText(const std::string& path, uint64_t max_bytes);
// The same of the file `name` in the held folder `folder` (Folder::ReadFile: a link at the name
// is refused), with the identity of the file read in `read`.
std::string ReadAllText(platform::Folder& folder, std::string_view name, uint64_t max_bytes,
                        platform::EntryIdentity* read);

}  // namespace tmnv
