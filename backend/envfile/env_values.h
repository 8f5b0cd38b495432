#pragma once

// Turning the raw text of an environment-file value into the value: escape processing of
// double-quoted text and expansion of references to earlier assignments.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace envfile {

/// The values assigned so far in the file, by name (the latest assignment of each).
using EarlierValues = std::map<std::string, std::string, std::less<>>;

/// The first two escape passes over the text between double quotes: "\n" and "\r" become
/// a line feed and a carriage return (a backslash before a line feed is not a pair here),
/// then every backslash pair except one before "$" is replaced by its second character.
/// Reference expansion, the third pass, is left to the caller.
std::string UnescapeDoubleQuoted(std::string_view inner);

/// Replaces each reference ("$NAME", "${NAME}", with unpaired braces allowed) by the value
/// `earlier` holds for the name, or by nothing. A backslash before "$" makes the reference
/// literal and is dropped; a "$" without a name, or directly before "(", stays as written.
/// Returns false when the result would exceed `kMaxExpandedValue`: values that reference
/// earlier ones can double at every line, and a few dozen lines would exhaust memory.
bool ExpandReferences(std::string_view value, const EarlierValues& earlier, std::string& out);

/// The longest value an assignment may expand to: the kernel's limit for one environment
/// string (MAX_ARG_STRLEN), so no longer value could be passed to a process anyway.
inline constexpr std::size_t kMaxExpandedValue = 131072;

} // namespace envfile
