// Small text helpers every part of the framework, the shell and the engines share: UTF-8 checks,
// ASCII case, percent decoding, Base64 and the system's error texts. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text as valid UTF-8: every byte that does not start a well-formed sequence becomes U+FFFD.
// File names, process output and file contents are bytes; answers to the page are JSON text.
std::string utf8_lossy(std::string_view bytes);

// File names are bytes and the page's text is UTF-8: a path that is not valid UTF-8 crosses as a token,
// "vorn-path:" followed by the path with each byte that is not part of valid UTF-8 (and each "%")
// written as "%XX". `path_token` gives the path itself when it is valid UTF-8; `path_from_token` gives
// the very bytes a token stands for, and any other text as it is. A token that stands for what no path
// can be (nothing, or a zero byte, at which the system would end the name and read another one: a
// ".txt" that is a ".jar") gives none: whoever reads it refuses it.
inline constexpr std::string_view kPathTokenPrefix = "vorn-path:";
std::string path_token(std::string_view path);
std::optional<std::string> path_from_token(std::string_view text);

// UTF-16 to UTF-8: surrogate pairs joined; a lone surrogate is written as its own three bytes.
std::string utf16_to_utf8(std::u16string_view text);
// Well-formed UTF-8 (see is_valid_utf8) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

// `text` with "A" to "Z" lower-cased and every other byte as it is (extensions, header names, keys).
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
int hex_digit_value(char c);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stands for itself.
std::string percent_decode(std::string_view text);

// Standard Base64 (with or without padding; white space is skipped). None on any other character,
// excess padding or a dangling final character.
std::optional<std::string> base64_decode(std::string_view text);
// Standard Base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
std::string base64_encode(std::string_view bytes);

// Unicode white space (the White_Space property: tab to carriage return, blank, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// `text` without the white space at both ends. `text` is well-formed UTF-8.
std::string_view trim_white_space(std::string_view text);
// `text` without the blanks, tabs, carriage returns and line feeds at both ends (the white space of
// JSON and XML); any bytes.
std::string trim_ascii(std::string_view text);
// The pieces of `text` between runs of white space; none empty. `text` is well-formed UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);

// An optional "+" and one or more ASCII digits (leading zeros allowed) whose value is at most `max`;
// none on anything else, white space included.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);

// The value of the environment variable `name` when it is set and well-formed UTF-8. Reads the
// environment at every call.
std::optional<std::string> environment_text(const char* name);

// "No such file or directory (os error 2)": the system's text and number, which the page's error
// classifiers look for.
std::string os_error(int err);

}  // namespace host
