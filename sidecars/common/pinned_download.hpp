// Installing a file fetched from one configured HTTPS address: the bytes go to a new file beside the
// target, their SHA-256 is checked against the pinned one, and only then is the file renamed into
// place. Anything else (another scheme, a malformed pin, a failed fetch, a mismatch) leaves nothing
// behind and an installed file untouched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "protocol.hpp"

namespace sidecar {

struct PinnedSource {
  std::string url;     // https:// only
  std::string sha256;  // 64 hexadecimal digits
};

// Receives the body in pieces; false stops the transfer.
using DownloadSink = std::function<bool(const char* data, std::size_t size)>;
// Fetches `url` into `sink`; the failure's sentence, or nullopt when the whole body was delivered.
using Fetch = std::function<std::optional<std::string>(const std::string& url, const DownloadSink& sink, const CancelToken* cancel)>;

// Throws CommandError with a sentence when the source is refused or the file is not installed.
void install_pinned_download(const PinnedSource& source, const std::filesystem::path& target, const Fetch& fetch,
                             const CancelToken* cancel);

// The real fetch: HTTPS only (redirects too), certificates checked, at most `max_bytes`.
Fetch https_fetch(std::size_t max_bytes);

}  // namespace sidecar
