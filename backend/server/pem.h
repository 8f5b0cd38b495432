#pragma once

// PEM text: "-----BEGIN TYPE-----", optional "Name: value" header lines, base64 data and
// "-----END TYPE-----".

#include <string>
#include <string_view>
#include <vector>

namespace server {

struct PemBlock {
  std::string type;  // the text between "BEGIN " and the closing dashes
  std::string der;   // the decoded data
};

/// The PEM blocks of `text`, in order. Text around the blocks is skipped, and so is a block
/// that is not closed by its own END line or whose data is not valid base64.
std::vector<PemBlock> ParsePemBlocks(std::string_view text);

/// True for the key block types: "PRIVATE KEY" and every type ending in " PRIVATE KEY".
bool IsPrivateKeyBlockType(std::string_view type);

} // namespace server
