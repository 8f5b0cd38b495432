#pragma once

// Turning the raw text of an environment-file value into the value: escape processing of
// double-quoted text and expansion of references to earlier assignments.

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
std::string ExpandReferences(std::string_view value, const EarlierValues& earlier);

} // namespace envfile
