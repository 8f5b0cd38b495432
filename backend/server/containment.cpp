/*
 * Formats and logs one failed request handler: it classifies the stored exception, takes its
 * message and, for RequestAborted, the captured call stack, caps the trace's length and writes a
 * single log entry.
 */
#include "server/containment.h"

#include <string>

#include "server/handler.h"
#include "server/log.h"

namespace server {

namespace {

constexpr std::size_t kMaxTrace = 65536;

} // namespace

void LogHandlerFailure(std::string_view protocol, std::string_view remoteAddr,
                       std::exception_ptr failure) {
  std::string message = "unknown failure";
  std::string trace;
  try {
    // Rethrowing is how the exception_ptr is inspected; RequestAborted is caught before
    // std::exception because it derives from it.
    std::rethrow_exception(failure);
  } catch (const RequestAborted& e) {
    message = e.what();
    trace = e.Trace();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Anything that is not a std::exception keeps "unknown failure" as its message.
  if (trace.empty()) {
    trace = "(no trace)\n";
  }
  if (trace.size() > kMaxTrace) {
    trace.resize(kMaxTrace);
  }
  std::string entry;
  entry.reserve(protocol.size() + remoteAddr.size() + message.size() + trace.size() + 32);
  entry.append(protocol).append(": panic serving ").append(remoteAddr).append(": ");
  entry.append(message).append("\n").append(trace);
  Log(entry);
}

} // namespace server
