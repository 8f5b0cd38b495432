#pragma once

// The services file: a JSON array of service records at the path `SERVICES_FILE`, read and
// written whole at each use.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace api {

/// A service record: string keys to JSON values; keys the system does not use are kept.
using ServiceRecord = json::Object;
/// One entry of the list: a record, or null for an empty entry.
using ServiceList = std::vector<json::Value>;

/// Returns the whole services file byte for byte. Throws server::RequestAborted with the
/// operating system's error when it cannot be read.
std::string ReadServicesFile();

/// Replaces the services file's content with `bytes`, atomically: a reader sees the old or
/// the new content, never a mix. Throws server::RequestAborted when the write fails; the old
/// content then stays.
void WriteServicesFile(std::string_view bytes);

/// Decodes the services file's text: a top-level null or an array whose elements are objects
/// (records) or null. Throws server::RequestAborted with the decoder's description otherwise.
ServiceList DecodeServices(std::string_view text);

/// The compact JSON text of `list`.
std::string EncodeServices(const ServiceList& list);

/// Serialises every read-modify-write and every replacement of the services file within
/// this process, so that concurrent adds and replacements never lose a record.
std::mutex& ServicesFileLock();

} // namespace api
