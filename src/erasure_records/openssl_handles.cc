/*
 * Turns the first fault on OpenSSL's error queue into a cryptographic failure, then empties the
 * queue.
 */
#include "erasure_records/openssl_handles.h"

#include <openssl/err.h>

#include <string>

#include "base/failure.h"

namespace tmnv::openssl {

void ThrowCryptographic(std::string_view what) {
  std::string message(what);
  const unsigned long code = ERR_peek_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    message += ": ";
    // A code without reason text still names its reason number.
    message += reason != nullptr ? reason : "OpenSSL error " + std::to_string(ERR_GET_REASON(code));
  }
  ERR_clear_error();
  throw Failure(FailureKind::kCryptographic, std::move(message));
}

void ClearErrors() { ERR_clear_error(); }

}  // namespace tmnv::openssl
