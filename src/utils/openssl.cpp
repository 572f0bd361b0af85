/*
 * Saves the newest queued OpenSSL error code before clearing the queue, which would discard it,
 * and builds the message from the saved code.
 */
#include "utils/openssl.h"

#include <openssl/err.h>

namespace pelorn::utils {

std::string OpensslError(std::string_view context, std::string_view if_none) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  std::string out(context);
  if (code == 0 && if_none.empty()) return out;
  out += ": ";
  if (code == 0) {
    out += if_none;
    return out;
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  out += buf;
  return out;
}

}  // namespace pelorn::utils
