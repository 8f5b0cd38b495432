// The HTTP/1 request head parser and the chunk size line parser, fed raw bytes.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/http1_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  server::Request req;
  server::ParsedHead head;
  // refusal starts as None, so the check below proves the parser set a reason itself.
  server::Refusal refusal = server::Refusal::None;
  server::ParseStatus st = server::ParseRequestHead(in, req, head, refusal);
  if (st == server::ParseStatus::Done) {
    // A finished head consumed at least one byte and no more than the input. With Length framing,
    // the request's content length must equal the parsed one.
    FUZZ_CHECK(head.headLength > 0 && head.headLength <= in.size());
    FUZZ_CHECK(head.framing != server::BodyFraming::Length ||
               req.contentLength == static_cast<std::int64_t>(head.contentLength));
    // The head alone, without what follows it, parses the same way.
    server::Request again;
    server::ParsedHead head2;
    server::Refusal refusal2 = server::Refusal::None;
    // Reparsing only the first headLength bytes must again finish at the same length with the same
    // target and method, so trailing body bytes do not sway the head.
    FUZZ_CHECK(server::ParseRequestHead(in.substr(0, head.headLength), again, head2, refusal2) ==
               server::ParseStatus::Done);
    FUZZ_CHECK(head2.headLength == head.headLength);
    FUZZ_CHECK(again.target == req.target && again.method == req.method);
  } else if (st == server::ParseStatus::Refused) {
    FUZZ_CHECK(refusal != server::Refusal::None);
    FUZZ_CHECK(!server::RefusalReply(refusal).empty());
  }

  std::uint64_t chunkSize = 0;
  long n = server::ParseChunkSizeLine(in, chunkSize);
  // The chunk size line parser runs on every input, and its result must lie between -1 and the
  // input length.
  FUZZ_CHECK(n >= -1 && n <= static_cast<long>(in.size()));
  return 0;
}
