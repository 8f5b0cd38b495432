/*
 * Produces random version-4 UUID strings. NewUuid fills 16 bytes from getrandom and passes them to
 * FormatUuidV4, which stamps the version and variant bits and spells the bytes in hex.
 */
#include "api/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "server/log.h"
#include "server/sys_error.h"

namespace api {

std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes) {
  // The high nibble of byte 6 becomes 4: 0xd3 turns into 0x43.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10: 0xff turns into 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, that is
    // 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0f];
  }
  return out;
}

std::string NewUuid() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked, so filling resumes at `got`.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A key without real randomness could collide; there is no sound way on.
      server::Log("uuid: reading the random source failed: " +
                  server::SystemErrorText(n < 0 ? errno : EIO));
      std::_Exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  return FormatUuidV4(bytes);
}

} // namespace api
