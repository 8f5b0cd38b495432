#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace api {

/// Sets the version (4) and variant (RFC 9562) bits of 16 random bytes and writes them as
/// 36 lower-case characters: 8-4-4-4-12 hexadecimal digits joined by hyphens.
std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes);

/// A fresh random version-4 UUID from the kernel's cryptographic random source. The process
/// stops with a fatal log entry if that source fails.
std::string NewUuid();

} // namespace api
