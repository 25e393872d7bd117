// File names at the length limit: the file systems the suite writes to take names of at most 255
// bytes, so a planned name longer than that is shortened, at a character boundary, before it is used.
#pragma once

#include <cstddef>
#include <string>

namespace sidecar {

constexpr std::size_t kNameMaxBytes = 255;

// What a plan row says of a name that was shortened.
inline constexpr const char* kNameShortened = "The name was shortened to fit the 255-byte limit for file names.";

// At most `limit` bytes of `text`, not ending inside a UTF-8 character.
std::string cut_at_character(const std::string& text, std::size_t limit);

// `head` + `tail` as one file name of at most `limit` bytes: `tail` (an extension, a "-copy(2).mp3")
// stays whole and `head` is shortened when the two do not fit. `shortened` tells whether it was.
std::string fit_name(const std::string& head, const std::string& tail, bool* shortened = nullptr, std::size_t limit = kNameMaxBytes);

// One file name shortened to fit, its extension (the text from its last dot, when that is a short
// one) kept.
std::string fit_name(const std::string& name, bool* shortened = nullptr, std::size_t limit = kNameMaxBytes);

// Whether `name` names one folder inside another: not empty, not "." or "..", no separator or NUL,
// and within the length limit.
bool is_plain_folder_name(const std::string& name);

}  // namespace sidecar
