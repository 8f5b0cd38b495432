#pragma once

// Character classes of the environment-file syntax. The text is taken as UTF-8 except
// in variable names, which are scanned byte by byte.

#include <cstddef>
#include <string_view>

namespace envfile {

/// Length in bytes of the blank starting at `pos`: 1 for tab, vertical tab, form feed,
/// carriage return and space, 2 for U+0085 and U+00A0, 0 when no blank starts there.
std::size_t BlankLength(std::string_view text, std::size_t pos);

/// Whether `text` ends in a blank (as BlankLength counts them).
bool EndsInBlank(std::string_view text);

/// Length in bytes of the Unicode white-space character starting at `pos` (line feed and
/// all blanks included), 0 when none starts there.
std::size_t WhiteSpaceLength(std::string_view text, std::size_t pos);

/// A byte passed over inside a variable name: the ASCII blanks and the bytes 0x85, 0xA0.
bool IsNameBlankByte(unsigned char c);

/// A byte accepted in a variable name: "_", "." or a letter or number when the byte is
/// read as an ISO 8859-1 character.
bool IsNameByte(unsigned char c);

} // namespace envfile
