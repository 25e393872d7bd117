# Not a tool part (tools/*.cmake are included by the build); run with cmake -P.
# The formats vocabulary, config/formats.json, as constant tables:
#   cmake -DINPUT=config/formats.json -DMODE=cpp|explorer|ts -DOUTPUT=<file> [-DHEADER=<file>] -P gen_formats.cmake
# cpp: the tables behind tools/vorn_generated/formats.hpp (shell and engines); explorer: the UTF-16 menu
# table and extension lists of the Explorer command library (explorer-command/src/menu.hpp), with their
# sizes in HEADER; ts: the page's tables. An output is rewritten only when its text changes.
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" _doc)
string(JSON _type ERROR_VARIABLE _err TYPE "${_doc}")
if(_err OR NOT _type STREQUAL "OBJECT")
  message(FATAL_ERROR "formats.json: not a JSON object: ${_err}")
endif()

# Every text of the vocabulary goes into C++ and TypeScript literals and into CMake lists as it
# stands, so it may hold only these characters.
function(_check_text where text)
  if(NOT text MATCHES "^[A-Za-z0-9 ./*()+_-]*$")
    message(FATAL_ERROR "formats.json: ${where}: \"${text}\" may hold only letters, digits, blanks and . / * ( ) + _ -")
  endif()
endfunction()

# _get(out where required path...): the text at path; empty when absent and not required.
function(_get out where required)
  string(JSON _v ERROR_VARIABLE _e GET "${_doc}" ${ARGN})
  if(_e)
    if(required)
      message(FATAL_ERROR "formats.json: ${where} is missing")
    endif()
    set(_v "")
  endif()
  _check_text("${where}" "${_v}")
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

# _get_list(out where path...): the array of texts at path as a CMake list; empty when absent.
function(_get_list out where)
  string(JSON _n ERROR_VARIABLE _e LENGTH "${_doc}" ${ARGN})
  set(_items "")
  if(NOT _e AND _n GREATER 0)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE ${_last})
      _get(_v "${where}[${_i}]" ON ${ARGN} ${_i})
      if(_v STREQUAL "")
        message(FATAL_ERROR "formats.json: ${where}[${_i}] is empty")
      endif()
      list(APPEND _items "${_v}")
    endforeach()
  endif()
  set(${out} "${_items}" PARENT_SCOPE)
endfunction()

function(_count out)
  string(JSON _n ERROR_VARIABLE _e LENGTH "${_doc}" ${ARGN})
  if(_e)
    set(_n 0)
  endif()
  set(${out} ${_n} PARENT_SCOPE)
endfunction()

function(_unique where)
  set(_seen "")
  foreach(_v IN LISTS ARGN)
    if(_v IN_LIST _seen)
      message(FATAL_ERROR "formats.json: ${where} names \"${_v}\" twice")
    endif()
    list(APPEND _seen "${_v}")
  endforeach()
endfunction()

# _known_extensions(module where verb extensions...): each extension must be one the module takes in.
function(_known_extensions m where verb)
  foreach(_ext IN LISTS ARGN)
    if(NOT _ext IN_LIST M_${m}_extensions)
      message(FATAL_ERROR "formats.json: ${m}.${where} ${verb} .${_ext}, which is not among the module's extensions")
    endif()
  endforeach()
endfunction()

# _extension_names(where names...): each an extension as the engines compare them, lower case letters and
# digits without the dot; any other spelling would never match a file.
function(_extension_names where)
  foreach(_v IN LISTS ARGN)
    if(NOT _v MATCHES "^[a-z0-9]+$")
      message(FATAL_ERROR "formats.json: ${where}: \"${_v}\" is not an extension in lower case without the dot")
    endif()
  endforeach()
endfunction()

# _read_extension_list(out where path...): a list of extensions, each spelled as the engines compare
# them and named once.
macro(_read_extension_list out where)
  _get_list(${out} "${where}" ${ARGN})
  _extension_names("${where}" ${${out}})
  _unique("${where}" ${${out}})
endmacro()

# _read_extension_sets(<prefix> <where> <key> <path>...): the records at path, each {<key>: a name,
# "extensions": [...]}: the names in <prefix>, each name's extensions in <prefix>_<name>. A name and an
# extension belong to one record only, so an extension has one answer. A macro, like _read_records.
macro(_read_extension_sets prefix where key)
  set(${prefix} "")
  set(_set_extensions "")
  _count(_ns ${ARGN})
  if(_ns GREATER 0)
    math(EXPR _lasts "${_ns} - 1")
    foreach(_si RANGE ${_lasts})
      _get(_sname "${where}[${_si}].${key}" ON ${ARGN} ${_si} ${key})
      if(_sname STREQUAL "")
        message(FATAL_ERROR "formats.json: ${where}[${_si}].${key} is empty")
      endif()
      list(APPEND ${prefix} "${_sname}")
      _get_list(${prefix}_${_sname} "${where}.${_sname}.extensions" ${ARGN} ${_si} extensions)
      if(NOT ${prefix}_${_sname})
        message(FATAL_ERROR "formats.json: ${where}.${_sname} names no extension")
      endif()
      list(APPEND _set_extensions ${${prefix}_${_sname}})
    endforeach()
  endif()
  _unique("${where}" ${${prefix}})
  _extension_names("${where}" ${_set_extensions})
  _unique("${where}" ${_set_extensions})
endmacro()

# _read_records(<prefix> <member> <texts> <lists>): the records of modules[_mi].<member>, each with an
# id: the ids in M_<module>_<member>, each text field in <prefix>_<module>_<id>_<field>, each list
# field likewise. A macro: it sets the variables where it is used.
macro(_read_records prefix member texts lists)
  set(M_${_m}_${member} "")
  _count(_nr modules ${_mi} ${member})
  if(_nr GREATER 0)
    math(EXPR _lastr "${_nr} - 1")
    foreach(_ri RANGE ${_lastr})
      _get(_rid "${_m}.${member}[${_ri}].id" ON modules ${_mi} ${member} ${_ri} id)
      list(APPEND M_${_m}_${member} "${_rid}")
      foreach(_f IN ITEMS ${texts})
        _get(${prefix}_${_m}_${_rid}_${_f} "${_m}.${_rid}.${_f}" ON modules ${_mi} ${member} ${_ri} ${_f})
      endforeach()
      foreach(_f IN ITEMS ${lists})
        _get_list(${prefix}_${_m}_${_rid}_${_f} "${_m}.${_rid}.${_f}" modules ${_mi} ${member} ${_ri} ${_f})
      endforeach()
    endforeach()
    _unique("${_m}.${member}" ${M_${_m}_${member}})
  endif()
endmacro()

# ---- read ----------------------------------------------------------------------------------------
set(_format_fields label menuTitle extension codec muxer demuxer load save suffix)
set(MODULES "")
_count(_nmod modules)
if(_nmod EQUAL 0)
  message(FATAL_ERROR "formats.json: no modules")
endif()
math(EXPR _lastmod "${_nmod} - 1")
foreach(_mi RANGE ${_lastmod})
  _get(_m "modules[${_mi}].id" ON modules ${_mi} id)
  list(APPEND MODULES "${_m}")
  foreach(_f title kind mime engine)
    _get(M_${_m}_${_f} "${_m}.${_f}" ON modules ${_mi} ${_f})
  endforeach()
  # The word the AI connection and the catalog use for the module's media; the module id unless told.
  _get(M_${_m}_mediaType "${_m}.mediaType" OFF modules ${_mi} mediaType)
  if(M_${_m}_mediaType STREQUAL "")
    set(M_${_m}_mediaType "${_m}")
  endif()
  # The word for one of the module's files in the page's sentences ("picture files"); its media type unless told.
  _get(M_${_m}_fileNoun "${_m}.fileNoun" OFF modules ${_mi} fileNoun)
  if(M_${_m}_fileNoun STREQUAL "")
    set(M_${_m}_fileNoun "${M_${_m}_mediaType}")
  endif()
  _get_list(M_${_m}_extensions "${_m}.extensions" modules ${_mi} extensions)
  _unique("${_m}.extensions" ${M_${_m}_extensions})
  # Extensions another module takes too that a file manager's "Convert to" gives to this module alone.
  _get_list(M_${_m}_explorerClaims "${_m}.explorerClaims" modules ${_mi} explorerClaims)
  _known_extensions(${_m} explorerClaims claims ${M_${_m}_explorerClaims})
  _get_list(M_${_m}_menu "${_m}.menu" modules ${_mi} menu)
  _get_list(M_${_m}_defaultOutputs "${_m}.defaultOutputs" modules ${_mi} defaultOutputs)
  _get_list(M_${_m}_rawFormats "${_m}.rawFormats" modules ${_mi} rawFormats)
  # Engine lists apart from the module's own: the lossy inputs (a part of its extensions), the pictures
  # the organiser analyses, the muxers that rewrite a file in its own format (these two may name
  # extensions the module does not take in; each says why in its "about").
  _read_extension_list(M_${_m}_lossyExtensions "${_m}.lossyExtensions" modules ${_mi} lossyExtensions)
  _known_extensions(${_m} lossyExtensions names ${M_${_m}_lossyExtensions})
  _read_extension_list(M_${_m}_analysisExtensions "${_m}.analysis.extensions" modules ${_mi} analysis extensions)
  _read_extension_sets(RW_${_m} "${_m}.rewrite.muxers" muxer modules ${_mi} rewrite muxers)

  set(M_${_m}_formats "")
  _count(_nf modules ${_mi} formats)
  if(_nf EQUAL 0)
    message(FATAL_ERROR "formats.json: ${_m} has no formats")
  endif()
  math(EXPR _lastf "${_nf} - 1")
  foreach(_fi RANGE ${_lastf})
    _get(_id "${_m}.formats[${_fi}].id" ON modules ${_mi} formats ${_fi} id)
    list(APPEND M_${_m}_formats "${_id}")
    _get(F_${_m}_${_id}_label "${_m}.${_id}.label" ON modules ${_mi} formats ${_fi} label)
    _get(F_${_m}_${_id}_extension "${_m}.${_id}.extension" ON modules ${_mi} formats ${_fi} extension)
    foreach(_f menuTitle codec muxer demuxer load save suffix)
      _get(F_${_m}_${_id}_${_f} "${_m}.${_id}.${_f}" OFF modules ${_mi} formats ${_fi} ${_f})
    endforeach()
    _get_list(F_${_m}_${_id}_inputs "${_m}.${_id}.inputs" modules ${_mi} formats ${_fi} inputs)
    _get_list(F_${_m}_${_id}_codecs "${_m}.${_id}.codecs" modules ${_mi} formats ${_fi} codecs)
    _known_extensions(${_m} ${_id} reads ${F_${_m}_${_id}_inputs})
  endforeach()
  _unique("${_m}.formats" ${M_${_m}_formats})
  _unique("${_m}.menu" ${M_${_m}_menu})
  foreach(_list menu defaultOutputs)
    foreach(_id IN LISTS M_${_m}_${_list})
      if(NOT _id IN_LIST M_${_m}_formats)
        message(FATAL_ERROR "formats.json: ${_m}.${_list} names \"${_id}\", which is not a format of the module")
      endif()
    endforeach()
  endforeach()

  _read_records(G inputGroups "label" "extensions")
  foreach(_g IN LISTS M_${_m}_inputGroups)
    _known_extensions(${_m} ${_g} groups ${G_${_m}_${_g}_extensions})
  endforeach()
  _read_records(C codecs "label;codec" "")
  # The codecs a container may carry, the first its fallback: codecs of the module, each named once.
  foreach(_id IN LISTS M_${_m}_formats)
    _unique("${_m}.${_id}.codecs" ${F_${_m}_${_id}_codecs})
    foreach(_c IN LISTS F_${_m}_${_id}_codecs)
      if(NOT _c IN_LIST M_${_m}_codecs)
        message(FATAL_ERROR "formats.json: ${_m}.${_id}.codecs names \"${_c}\", which is not a codec of the module")
      endif()
    endforeach()
  endforeach()
endforeach()
_unique("modules" ${MODULES})
set(_media_types "")
set(_engines "")
foreach(_m IN LISTS MODULES)
  list(APPEND _media_types "${M_${_m}_mediaType}")
  list(APPEND _engines "${M_${_m}_engine}")
endforeach()
_unique("the modules' mediaType" ${_media_types})
_unique("the modules' engine" ${_engines})
foreach(_k audio video image fallback notInPlayer)
  _get_list(PREVIEW_${_k} "preview.${_k}" preview ${_k})
endforeach()
# Extensions other files share, whose files are media only when their first bytes say so.
_read_extension_list(BY_CONTENT "byContent.extensions" byContent extensions)
# What Save files finds by category (kind) beyond the audio, pictures and video the suite reads, which a
# save takes by their media kind (save_category_of): these lists may not name such an extension again,
# so that no list can leave out, or give another kind to, a format a module takes in. Extensions told
# by content are the exception: a save may take them by name.
_read_extension_sets(SAVE "save.categories" kind save categories)
set(_read_as_media "")
foreach(_m IN LISTS MODULES)
  if(M_${_m}_mediaType MATCHES "^(audio|image|video)$")
    list(APPEND _read_as_media ${M_${_m}_extensions} ${M_${_m}_analysisExtensions})
    foreach(_muxer IN LISTS RW_${_m})
      list(APPEND _read_as_media ${RW_${_m}_${_muxer}})
    endforeach()
  endif()
endforeach()
list(APPEND _read_as_media ${PREVIEW_audio} ${PREVIEW_video} ${PREVIEW_image})
foreach(_kind IN LISTS SAVE)
  foreach(_ext IN LISTS SAVE_${_kind})
    if(_ext IN_LIST _read_as_media AND NOT _ext IN_LIST BY_CONTENT)
      message(FATAL_ERROR "formats.json: save.categories.${_kind} names .${_ext}, which the suite reads as media: a save takes it by its media kind")
    endif()
  endforeach()
endforeach()

# ---- helpers for the writers ----------------------------------------------------------------------
# _join(out prefix suffix separator items...): each item wrapped, joined.
function(_join out prefix suffix sep)
  set(_t "")
  set(_first ON)
  foreach(_v IN LISTS ARGN)
    if(NOT _first)
      string(APPEND _t "${sep}")
    endif()
    set(_first OFF)
    string(APPEND _t "${prefix}${_v}${suffix}")
  endforeach()
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

function(_menu_title out m id)
  set(_t "${F_${m}_${id}_menuTitle}")
  if(_t STREQUAL "")
    set(_t "${F_${m}_${id}_label}")
  endif()
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

function(_c_name out text)
  string(MAKE_C_IDENTIFIER "${text}" _n)
  set(${out} "${_n}" PARENT_SCOPE)
endfunction()

# _cpp_extension_sets(<table> <prefix>): appends to _body the C++ arrays of the sets read into <prefix>
# as the table k_<table>, and sets _sets_span to it ({} when there are none).
macro(_cpp_extension_sets table prefix)
  set(_sets_span "{}")
  if(${prefix})
    set(_srows "")
    foreach(_s IN LISTS ${prefix})
      _c_name(_cs "${_s}")
      _join(_sv "\"" "\"sv" ", " ${${prefix}_${_s}})
      string(APPEND _body "constexpr std::string_view k_${table}_${_cs}[] = {${_sv}};\n")
      string(APPEND _srows "    {\"${_s}\"sv, Names(k_${table}_${_cs})},\n")
    endforeach()
    string(APPEND _body "constexpr ExtensionSet k_${table}[] = {\n${_srows}};\n")
    set(_sets_span "k_${table}")
  endif()
endmacro()

set(_input_name "config/formats.json")

# Rewrites a file only when its text changes, so what depends on it is not rebuilt for nothing.
function(_write_if_changed path text)
  set(_old "")
  if(EXISTS "${path}")
    file(READ "${path}" _old)
  endif()
  if(NOT _old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

# ---- cpp -----------------------------------------------------------------------------------------
if(MODE STREQUAL "cpp")
  set(_body "")
  set(_module_rows "")
  foreach(_m IN LISTS MODULES)
    _c_name(_cm "${_m}")
    _join(_exts "\"" "\"sv" ", " ${M_${_m}_extensions})
    string(APPEND _body "constexpr std::string_view k_${_cm}_extensions[] = {${_exts}};\n")
    set(_rows "")
    foreach(_id IN LISTS M_${_m}_formats)
      _c_name(_cid "${_id}")
      set(_in "")
      foreach(_list inputs codecs)
        if(F_${_m}_${_id}_${_list})
          _join(_ins "\"" "\"sv" ", " ${F_${_m}_${_id}_${_list}})
          string(APPEND _body "constexpr std::string_view k_${_cm}_${_cid}_${_list}[] = {${_ins}};\n")
          string(APPEND _in ", Names(k_${_cm}_${_cid}_${_list})")
        else()
          string(APPEND _in ", Names()")
        endif()
      endforeach()
      _menu_title(_title ${_m} ${_id})
      set(_fields "\"${_id}\"sv, \"${F_${_m}_${_id}_label}\"sv, \"${_title}\"sv")
      foreach(_f extension codec muxer demuxer load save suffix)
        string(APPEND _fields ", \"${F_${_m}_${_id}_${_f}}\"sv")
      endforeach()
      string(APPEND _rows "    {${_fields}${_in}},\n")
    endforeach()
    string(APPEND _body "constexpr Format k_${_cm}_formats[] = {\n${_rows}};\n")
    set(_menu "")
    foreach(_id IN LISTS M_${_m}_menu)
      list(FIND M_${_m}_formats "${_id}" _at)
      list(APPEND _menu "&k_${_cm}_formats[${_at}]")
    endforeach()
    set(_menu_span "{}")
    if(_menu)
      list(JOIN _menu ", " _menu_text)
      string(APPEND _body "constexpr const Format* k_${_cm}_menu[] = {${_menu_text}};\n")
      set(_menu_span "k_${_cm}_menu")
    endif()
    set(_groups_span "{}")
    if(M_${_m}_inputGroups)
      set(_grows "")
      foreach(_g IN LISTS M_${_m}_inputGroups)
        _c_name(_cg "${_g}")
        _join(_gext "\"" "\"sv" ", " ${G_${_m}_${_g}_extensions})
        string(APPEND _body "constexpr std::string_view k_${_cm}_group_${_cg}[] = {${_gext}};\n")
        string(APPEND _grows "    {\"${_g}\"sv, \"${G_${_m}_${_g}_label}\"sv, Names(k_${_cm}_group_${_cg})},\n")
      endforeach()
      string(APPEND _body "constexpr InputGroup k_${_cm}_groups[] = {\n${_grows}};\n")
      set(_groups_span "k_${_cm}_groups")
    endif()
    set(_spans "")
    foreach(_list defaultOutputs rawFormats lossyExtensions analysisExtensions)
      if(M_${_m}_${_list})
        _join(_v "\"" "\"sv" ", " ${M_${_m}_${_list}})
        string(APPEND _body "constexpr std::string_view k_${_cm}_${_list}[] = {${_v}};\n")
        string(APPEND _spans ", Names(k_${_cm}_${_list})")
      else()
        string(APPEND _spans ", Names()")
      endif()
    endforeach()
    set(_codecs_span "{}")
    if(M_${_m}_codecs)
      set(_crows "")
      foreach(_c IN LISTS M_${_m}_codecs)
        string(APPEND _crows "    {\"${_c}\"sv, \"${C_${_m}_${_c}_label}\"sv, \"${C_${_m}_${_c}_codec}\"sv},\n")
      endforeach()
      string(APPEND _body "constexpr Codec k_${_cm}_codecs[] = {\n${_crows}};\n")
      set(_codecs_span "k_${_cm}_codecs")
    endif()
    _cpp_extension_sets(${_cm}_rewrite RW_${_m})
    string(APPEND _module_rows
      "    {\"${_m}\"sv, \"${M_${_m}_title}\"sv, \"${M_${_m}_kind}\"sv, \"${M_${_m}_mime}\"sv, \"${M_${_m}_mediaType}\"sv, "
      "\"${M_${_m}_engine}\"sv, Names(k_${_cm}_extensions), "
      "k_${_cm}_formats, ${_menu_span}, ${_groups_span}${_spans}, ${_codecs_span}, ${_sets_span}},\n")
  endforeach()
  set(_preview "")
  foreach(_k audio video image fallback)
    _join(_v "\"" "\"sv" ", " ${PREVIEW_${_k}})
    string(APPEND _preview "constexpr std::string_view k_preview_${_k}[] = {${_v}};\n")
  endforeach()
  set(_by_content_span "{}")
  if(BY_CONTENT)
    _join(_v "\"" "\"sv" ", " ${BY_CONTENT})
    string(APPEND _preview "constexpr std::string_view k_by_content[] = {${_v}};\n")
    set(_by_content_span "k_by_content")
  endif()
  _cpp_extension_sets(save SAVE)
  set(_text "// Generated from ${_input_name} at build time; edit that file, not this one.
#include \"vorn_generated/formats.hpp\"

namespace vorn::formats {
namespace {
using namespace std::string_view_literals;

${_body}
constexpr Module k_modules[] = {
${_module_rows}};
${_preview}
constexpr Preview k_preview = {Names(k_preview_audio), Names(k_preview_video), Names(k_preview_image), Names(k_preview_fallback)};
}  // namespace

std::span<const Module> modules() { return k_modules; }
const Preview& preview() { return k_preview; }
Names by_content() { return ${_by_content_span}; }
std::span<const ExtensionSet> save_categories() { return ${_sets_span}; }
}  // namespace vorn::formats
")

# ---- explorer --------------------------------------------------------------------------------------
elseif(MODE STREQUAL "explorer")
  set(_headers "")
  set(_rows "")
  set(_lists "")
  set(_modules "")
  set(_n 0)
  foreach(_m IN LISTS MODULES)
    string(APPEND _headers "    {u\"${_m}\", u\"\", u\"\", u\"${M_${_m}_title}\"},\n")
    math(EXPR _n "${_n} + 1")
    foreach(_id IN LISTS M_${_m}_menu)
      _menu_title(_title ${_m} ${_id})
      string(APPEND _rows "    {u\"${_m}\", u\"${M_${_m}_kind}\", u\"${_id}\", u\"${_title}\"},\n")
      math(EXPR _n "${_n} + 1")
    endforeach()
    _c_name(_cm "${_m}")
    _join(_exts "u\"" "\"" ", " ${M_${_m}_extensions})
    string(APPEND _lists "const char16_t* const k_${_cm}[] = {${_exts}};\n")
    string(APPEND _modules "    {u\"${_m}\", {k_${_cm}, std::size(k_${_cm})}},\n")
  endforeach()
  if(NOT BY_CONTENT)
    message(FATAL_ERROR "gen_formats.cmake: MODE explorer needs byContent.extensions")
  endif()
  _join(_exts "u\"" "\"" ", " ${BY_CONTENT})
  string(APPEND _lists "const char16_t* const k_by_content[] = {${_exts}};\n")
  list(LENGTH MODULES _nmodules)
  if(NOT HEADER)
    message(FATAL_ERROR "gen_formats.cmake: MODE explorer needs HEADER, the sizes header it writes beside the tables")
  endif()
  _write_if_changed("${HEADER}" "// Generated from ${_input_name} at build time; edit that file, not this one.
// The sizes of the menu table and the module list, for the declarations in menu.hpp.
#pragma once

#include <cstddef>

namespace vorn::explorer {
inline constexpr std::size_t kConvertMenuRows = ${_n};
inline constexpr std::size_t kConvertModules = ${_nmodules};
}  // namespace vorn::explorer
")
  set(_text "// Generated from ${_input_name} at build time; edit that file, not this one.
#include \"menu.hpp\"

#include <iterator>

namespace vorn::explorer {

const MenuEntry ConvertMenuTable[kConvertMenuRows] = {
${_headers}${_rows}};

namespace {
${_lists}}  // namespace

const ModuleExtensions ConvertModules[kConvertModules] = {
${_modules}};

const ExtensionList ContentJudgedExtensions = {k_by_content, std::size(k_by_content)};

}  // namespace vorn::explorer
")

# ---- ts ------------------------------------------------------------------------------------------
elseif(MODE STREQUAL "ts")
  # _ts_list(name items...): an exported constant list, appended to the text.
  macro(_ts_list name)
    _join(_v "\"" "\"" ", " ${ARGN})
    string(APPEND _text "export const ${name} = [${_v}] as const;\n")
  endmacro()
  set(_text "// Generated from ${_input_name} at build time (tools/scripts/gen_formats.cmake); edit that file, not this one.\n")
  string(APPEND _text "\n")

  # Modules and the Explorer's shipped convert outputs.
  _ts_list(FORMAT_MODULES ${MODULES})
  string(APPEND _text "export type FormatModule = (typeof FORMAT_MODULES)[number];\n\n")
  set(_rows "")
  foreach(_m IN LISTS MODULES)
    foreach(_id IN LISTS M_${_m}_menu)
      _menu_title(_title ${_m} ${_id})
      string(APPEND _rows "  { module: \"${_m}\", kind: \"${M_${_m}_kind}\", id: \"${_id}\", title: \"${_title}\" },\n")
    endforeach()
  endforeach()
  string(APPEND _text "/** The shipped convert outputs, in the order of the Explorer's menu. */\n")
  string(APPEND _text "export const SHIPPED_CONVERT_OUTPUTS = [\n${_rows}] as const;\n\n")
  set(_rows "")
  foreach(_m IN LISTS MODULES)
    _join(_v "\"" "\"" ", " ${M_${_m}_extensions})
    string(APPEND _rows "  ${_m}: [${_v}],\n")
  endforeach()
  string(APPEND _text "/** The file extensions each module takes in, lower case without the dot. */\n")
  string(APPEND _text "export const MODULE_EXTENSIONS = {\n${_rows}} as const;\n\n")
  set(_inputs "")
  foreach(_m IN LISTS MODULES)
    set(_f "")
    foreach(_id IN LISTS M_${_m}_formats)
      set(_in ${F_${_m}_${_id}_inputs})
      if(NOT _in)
        set(_in "${F_${_m}_${_id}_extension}")
      endif()
      _join(_v "\"" "\"" ", " ${_in})
      string(APPEND _f "    \"${_id}\": [${_v}],\n")
    endforeach()
    string(APPEND _inputs "  ${_m}: {\n${_f}  },\n")
  endforeach()
  string(APPEND _text "/** The file extensions read as each format of a module: its inputs, or its own extension when it lists none. */\n")
  string(APPEND _text "export const MODULE_FORMAT_INPUTS: Readonly<Record<FormatModule, Readonly<Record<string, readonly string[]>>>> = {\n${_inputs}};\n")
  set(_rows "")
  set(_engines "")
  foreach(_m IN LISTS MODULES)
    string(APPEND _rows "  ${_m}: \"${M_${_m}_mediaType}\",\n")
    string(APPEND _engines "  ${_m}: \"${M_${_m}_engine}\",\n")
  endforeach()
  string(APPEND _text "/** The word the AI connection and the catalog use for each module's media. */\n")
  string(APPEND _text "export const MODULE_MEDIA_TYPES = {\n${_rows}} as const;\n")
  set(_nouns "")
  set(_claims "")
  foreach(_m IN LISTS MODULES)
    string(APPEND _nouns "  ${_m}: \"${M_${_m}_fileNoun}\",\n")
    _join(_v "\"" "\"" ", " ${M_${_m}_explorerClaims})
    string(APPEND _claims "  ${_m}: [${_v}],\n")
  endforeach()
  string(APPEND _text "/** The word for one of each module's files in the page's sentences (\"No supported picture files\"). */\n")
  string(APPEND _text "export const MODULE_FILE_NOUNS: Readonly<Record<FormatModule, string>> = {\n${_nouns}};\n")
  string(APPEND _text "/** The extensions another module takes too that a file manager's Convert to gives to each module alone. */\n")
  string(APPEND _text "export const MODULE_EXPLORER_CLAIMS: Readonly<Record<FormatModule, readonly string[]>> = {\n${_claims}};\n")
  string(APPEND _text "/** The engine program of each module. */\n")
  string(APPEND _text "export const MODULE_ENGINES = {\n${_engines}} as const;\n\n")

  # Per module: the ids in their own order, labels, output extensions, and what the module adds.
  set(_names_audio AUDIO_OUTPUT_FORMATS AudioOutputFormat AUDIO_OUTPUT_FORMAT_LABELS AUDIO_OUTPUT_EXTENSIONS)
  set(_names_pictures PICTURE_FORMATS PictureFormat PICTURE_FORMAT_LABELS PICTURE_FORMAT_EXTENSIONS)
  set(_names_video VIDEO_CONTAINERS VideoContainer VIDEO_CONTAINER_LABELS VIDEO_CONTAINER_EXTENSIONS)
  foreach(_m IN LISTS MODULES)
    if(NOT DEFINED _names_${_m})
      # Another module's tables are named after its id: <ID>_FORMATS, <Id>Format and so on.
      string(TOUPPER "${_m}" _upper)
      string(MAKE_C_IDENTIFIER "${_upper}" _upper)
      string(SUBSTRING "${_upper}" 0 1 _first)
      string(SUBSTRING "${_m}" 1 -1 _rest)
      string(MAKE_C_IDENTIFIER "${_first}${_rest}" _camel)
      set(_names_${_m} ${_upper}_FORMATS ${_camel}Format ${_upper}_FORMAT_LABELS ${_upper}_FORMAT_EXTENSIONS)
    endif()
    list(GET _names_${_m} 0 _ids)
    list(GET _names_${_m} 1 _type)
    list(GET _names_${_m} 2 _labels)
    list(GET _names_${_m} 3 _exts)
    _ts_list(${_ids} ${M_${_m}_formats})
    string(APPEND _text "export type ${_type} = (typeof ${_ids})[number];\n")
    set(_l "")
    set(_e "")
    foreach(_id IN LISTS M_${_m}_formats)
      string(APPEND _l "  \"${_id}\": \"${F_${_m}_${_id}_label}\",\n")
      string(APPEND _e "  \"${_id}\": \"${F_${_m}_${_id}_extension}\",\n")
    endforeach()
    string(APPEND _text "export const ${_labels}: Readonly<Record<${_type}, string>> = {\n${_l}};\n")
    string(APPEND _text "export const ${_exts}: Readonly<Record<${_type}, string>> = {\n${_e}};\n\n")
  endforeach()

  # Audio input groups (with the leading dot, as scans take them).
  set(_l "")
  set(_e "")
  foreach(_g IN LISTS M_audio_inputGroups)
    string(APPEND _l "  \"${_g}\": \"${G_audio_${_g}_label}\",\n")
    _join(_v "\"." "\"" ", " ${G_audio_${_g}_extensions})
    string(APPEND _e "  \"${_g}\": [${_v}],\n")
  endforeach()
  _ts_list(AUDIO_INPUT_GROUPS ${M_audio_inputGroups})
  string(APPEND _text "export type AudioInputGroup = (typeof AUDIO_INPUT_GROUPS)[number];\n")
  string(APPEND _text "export const AUDIO_INPUT_GROUP_LABELS: Readonly<Record<AudioInputGroup, string>> = {\n${_l}};\n")
  string(APPEND _text "export const AUDIO_INPUT_GROUP_EXTENSIONS: Readonly<Record<AudioInputGroup, readonly string[]>> = {\n${_e}};\n\n")

  # Pictures: raw formats, the extension -> format map, the default output choices.
  _ts_list(PICTURE_RAW_FORMATS ${M_pictures_rawFormats})
  _ts_list(PICTURE_OUTPUT_FORMATS ${M_pictures_defaultOutputs})
  set(_e "")
  foreach(_id IN LISTS M_pictures_formats)
    foreach(_x IN LISTS F_pictures_${_id}_inputs)
      string(APPEND _e "  \"${_x}\": \"${_id}\",\n")
    endforeach()
  endforeach()
  foreach(_x IN LISTS M_pictures_rawFormats)
    string(APPEND _e "  \"${_x}\": \"${_x}\",\n")
  endforeach()
  string(APPEND _text "export const PICTURE_EXTENSION_FORMATS: Readonly<Record<string, string>> = {\n${_e}};\n\n")

  # Video: input extensions, the containers files are read as (each with its extensions, with the dot,
  # as scans take them; output-only containers read nothing) and codecs.
  _ts_list(VIDEO_EXTENSIONS ${M_video_extensions})
  set(_e "")
  foreach(_id IN LISTS M_video_formats)
    if(F_video_${_id}_inputs)
      _join(_v "\"." "\"" ", " ${F_video_${_id}_inputs})
      string(APPEND _e "  \"${_id}\": [${_v}],\n")
    endif()
  endforeach()
  string(APPEND _text "export const VIDEO_INPUT_FORMATS: Readonly<Record<string, readonly string[]>> = {\n${_e}};\n")
  _ts_list(VIDEO_CODECS ${M_video_codecs})
  string(APPEND _text "export type VideoCodec = (typeof VIDEO_CODECS)[number];\n")
  set(_l "")
  foreach(_c IN LISTS M_video_codecs)
    string(APPEND _l "  \"${_c}\": \"${C_video_${_c}_label}\",\n")
  endforeach()
  string(APPEND _text "export const VIDEO_CODEC_LABELS: Readonly<Record<VideoCodec, string>> = {\n${_l}};\n")
  set(_l "")
  foreach(_id IN LISTS M_video_formats)
    _join(_v "\"" "\"" ", " ${F_video_${_id}_codecs})
    string(APPEND _l "  \"${_id}\": [${_v}],\n")
  endforeach()
  string(APPEND _text "/** The codecs each container may carry; the first is the container's fallback. */\n")
  string(APPEND _text "export const VIDEO_CONTAINER_CODECS: Readonly<Record<VideoContainer, readonly VideoCodec[]>> = {\n${_l}};\n\n")

  # What kind of preview an extension gets, and what goes to the engine's preview.
  set(_rows "")
  foreach(_k audio video image)
    _join(_v "\"" "\"" ", " ${PREVIEW_${_k}})
    string(APPEND _rows "  ${_k}: [${_v}],\n")
  endforeach()
  string(APPEND _text "export const PREVIEW_MEDIA_EXTENSIONS = {\n${_rows}} as const;\n")
  _ts_list(PREVIEW_FALLBACK_EXTENSION_LIST ${PREVIEW_fallback})
  string(APPEND _text "/** Extensions other files share: media only when the file's first bytes say so (else often program text). */\n")
  _ts_list(CONTENT_JUDGED_EXTENSIONS ${BY_CONTENT})
  string(APPEND _text "/** Preview extensions the media player leaves out. */\n")
  _ts_list(PREVIEW_NOT_IN_PLAYER ${PREVIEW_notInPlayer})
else()
  message(FATAL_ERROR "gen_formats.cmake: MODE must be cpp, explorer or ts")
endif()

_write_if_changed("${OUTPUT}" "${_text}")
