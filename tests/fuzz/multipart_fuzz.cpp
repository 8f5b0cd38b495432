// The multipart/form-data reader over an in-memory body with a fixed Content-Type. The first
// input byte picks the memory limit and the body's read size, so that parts go to memory and
// to the temporary file, and delimiters fall across reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "formdata/form.h"
#include "fuzz/fuzz_check.h"
#include "support/recording_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  unsigned char knobs = in.empty() ? 0 : static_cast<unsigned char>(in[0]);
  if (!in.empty()) {
    in.remove_prefix(1);
  }
  const std::int64_t maxMemory = (knobs & 1) != 0 ? 16 : 1 << 20;
  const std::size_t chunk = (knobs & 2) != 0 ? 1 + (knobs >> 2) : 1 << 16;

  server::Request req;
  req.method = "POST";
  req.query = "href=q&text";
  req.fields.Add("Content-Type", "multipart/form-data; boundary=XyZ");
  testsupport::StringBody body{std::string(in), chunk};
  req.body = &body;
  formdata::BodyBuffer buffer(body);
  formdata::Form form;
  std::string error;
  bool ok = testsupport::Run(formdata::ReadForm(req, buffer, maxMemory, form, error));
  if (!ok) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(form.files.empty());
    return 0;
  }
  FUZZ_CHECK(form.Value("href") == "q");
  for (const auto& [name, parts] : form.files) {
    for (const formdata::FilePart& p : parts) {
      FUZZ_CHECK(p.size >= 0);
      FUZZ_CHECK(!p.fileName.empty());
      // Every stored byte reads back, from memory or from the temporary file.
      std::string content(static_cast<std::size_t>(p.size), '\0');
      std::int64_t got = p.ReadAt(std::span<char>(content), 0);
      FUZZ_CHECK(got == p.size);
      FUZZ_CHECK(!p.InMemory() || content == p.content);
    }
  }
  return 0;
}
