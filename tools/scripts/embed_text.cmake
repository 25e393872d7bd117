# Not a tool part (tools/*.cmake are included by the build); run with cmake -P.
# Writes a C++ source that holds a text file as a constant: cmake -DINPUT=.. -DOUTPUT=.. -DFUNCTION=..
# -P embed_text.cmake. FUNCTION is the qualified name of a std::string_view function, declared again
# here rather than through its header: a header that brings the JSON library made each of these files
# take 8 s to compile instead of a fraction of one.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " _bytes "${_bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${FUNCTION}")
set(_ns "${CMAKE_MATCH_1}")
set(_fn "${CMAKE_MATCH_2}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
"// Generated from ${_name} at build time; edit that file, not this one.
#include <string_view>

namespace ${_ns} {
std::string_view ${_fn}();
namespace {
constexpr char kText[] = {
    ${_bytes}0x00};
}  // namespace

std::string_view ${_fn}() { return std::string_view(kText, sizeof(kText) - 1); }
}  // namespace ${_ns}
")
