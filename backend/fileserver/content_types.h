#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fileserver {

/// Maps file name extensions (with their leading ".") to media types.
class ContentTypeTable {
public:
  /// The built-in entries only.
  ContentTypeTable();

  /// The media type for `extension`, tried as given and then in lower case; empty when none.
  std::string_view Lookup(std::string_view extension) const;

  /// Completes the table from the first of `globsFiles` (shared MIME-info globs2 files) that
  /// opens, or, when none opens, from each of `mimeTypesFiles` (mime.types files) that does.
  void LoadHost(std::span<const std::string> globsFiles,
                std::span<const std::string> mimeTypesFiles);

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void addGlobs2Line(std::string_view line);
  void addMimeTypesLine(std::string_view line);

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

/// The media type for a file name's extension from the process-wide table, which is completed
/// from the host's MIME databases at the first call (concurrent first callers wait for it) and
/// only read afterwards. Empty when the extension has no entry.
std::string_view ContentTypeByExtension(std::string_view extension);

/// The extension of a file name: from its last "." on, or empty.
std::string_view FileExtension(std::string_view name);

/// A table built like the process-wide one, from the given host files.
std::unique_ptr<ContentTypeTable>
BuildContentTypeTableForTest(std::span<const std::string> globsFiles,
                             std::span<const std::string> mimeTypesFiles);

} // namespace fileserver
