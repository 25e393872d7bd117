// URI schemes: the request a scheme handler receives and the response it answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finds the first header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// A request on one of the app's schemes, as the window host hands it to a handler.
struct SchemeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string uri;     // full address, e.g. "media://localhost/%2Ftmp%2Fa.mp4" or "/%2Ftmp%2Fa.mp4"
  HeaderList headers;  // in the order received
  std::vector<std::uint8_t> body;

  // The path of `uri`: what follows the authority (scheme://host), cut at the first '?' or '#'.
  // For a uri without a scheme it is the uri itself up to '?'/'#'. Empty when there is none.
  std::string path() const;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A body produced piece by piece (large files): `read` fills up to `capacity` bytes and returns how
// many it wrote, 0 at the end, or -1 on a failure. Called from one thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual long long read(std::uint8_t* buffer, std::size_t capacity) = 0;
};

// A scheme's answer: status, headers in insertion order, and either bytes or a stream.
struct SchemeResponse {
  int status = 200;
  HeaderList headers;
  std::vector<std::uint8_t> body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed from it instead of `body`

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// One-shot: answers the request. Callable from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

// A scheme handler: receives the request and its responder; may answer later from any thread.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

}  // namespace host
