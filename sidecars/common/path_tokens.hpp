// File names are bytes, the protocol is UTF-8. A path that is not valid UTF-8 travels as a token,
// "vorn-path:" followed by the path with each byte that is not part of valid UTF-8 (and each "%")
// written as "%XX"; the engine turns a token it receives back into the very same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace sidecar {

bool valid_utf8(const std::string& text);
// The path itself when it is valid UTF-8, else its token.
std::string path_token(const std::string& path);
// The bytes of a token, or the text itself when it is not one; none for a token of what no path can
// be (nothing, or a zero byte).
std::optional<std::string> path_from_token(const std::string& text);
// Every string in `value` that is an absolute path and not valid UTF-8, as its token.
Json tokens_out(Json value);
// Every token in a command's payload, as the path it stands for; the text the user typed (tag values,
// naming templates, search and replace patterns, see kUsersText in the source) is left as it is, even
// where it begins as a token does. Throws CommandError when a token stands for what no path can be.
Json tokens_in(Json value);
// A record kept as text (a file, a table's column, memory): names that are not UTF-8 as their tokens,
// so that it is read back with the very bytes (a plain dump would put U+FFFD in their place), and texts
// that begin as a token does kept so that they are read back as they were.
std::string stored_text(const Json& record);
// A record read back from its stored text: discarded when the text is not JSON.
Json from_stored_text(std::string_view text);

}  // namespace sidecar
