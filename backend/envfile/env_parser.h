#pragma once

// Parser of environment files: statements of the form NAME=value (or NAME: value), with
// comments, an optional "export", quoted values and references to earlier assignments.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envfile {

/// The assignment table: name and value, each name once, in the order of its first
/// assignment, holding its last assigned value. The name may be empty (a statement with
/// no name, or with no separator at all) and the value may hold NUL bytes.
using Assignments = std::vector<std::pair<std::string, std::string>>;

/// Parses the whole text of an environment file into `out`. On a syntax error returns
/// false, leaves `out` untouched and puts the description into `error`.
[[nodiscard]] bool ParseEnv(std::string_view text, Assignments& out, std::string& error);

} // namespace envfile
