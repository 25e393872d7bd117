// The "Convert to" menu: the constant table of headers and shipped convert outputs, the extension
// lists, and the rules that turn a selection into module groups and submenu rows. Pure code, built
// into the command library and natively into the unit tests. The table and the lists are generated
// from config/formats.json (menu_tables.cpp in the build folder), their sizes with them (menu_sizes.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "menu_sizes.hpp"

namespace vorn::explorer {

// One constant row of the menu. A header row has an empty `kind` and an empty `id`.
struct MenuEntry {
  const char16_t* module;
  const char16_t* kind;
  const char16_t* id;
  const char16_t* title;
};

extern const MenuEntry ConvertMenuTable[kConvertMenuRows];

inline bool IsHeader(const MenuEntry& e) { return e.id[0] == u'\0'; }

// Extension lists, lower case, in their documented order.
struct ExtensionList {
  const char16_t* const* items;
  std::size_t size;
  bool Contains(std::u16string_view ext) const;
};
// Each converting module with the extensions it takes in, in the order of the menu, and those of them
// another module takes too that "Convert to" gives to it alone.
struct ModuleExtensions {
  const char16_t* module;
  ExtensionList extensions;
  ExtensionList claims{nullptr, 0};
};
extern const ModuleExtensions ConvertModules[kConvertModules];
// Extensions other files share (".ts" is as often program source): a file of one belongs to a module
// only when its first bytes are a transport stream, never by its name.
extern const ExtensionList ContentJudgedExtensions;

// What the command library learns of one selected item. `folder` is true only for a real folder
// (folder attribute set, stream attribute not set, attribute query succeeded). `path` is the item's
// file-system path and empty when it has none (or when it was not asked for, as for folders).
// `media_by_content` tells, for a file of a content-judged extension, whether its first bytes are a
// transport stream (read by the platform code; false when they could not be read).
struct SelectedItem {
  bool folder = false;
  std::u16string path;
  bool media_by_content = false;
};

// Whether a file's first bytes (`size` of them, up to kContentHeadBytes) make it media: the rule for
// the content-judged extensions.
bool MediaByContent(const unsigned char* head, std::size_t size);

// The extension of the file name of `path`, lowered; empty when the name has none.
std::u16string LowerExtension(std::u16string_view path);

// Appends to `modules` the module ids that `ext` belongs to and that the list does not hold yet; none
// for a content-judged extension, whose name alone makes it no module's.
void AppendModulesForExtension(std::u16string_view ext, std::vector<std::u16string>& modules);

// The same for one selected file: a file of a content-judged extension belongs to the modules that
// take the extension when its first bytes said so.
void AppendModulesForItem(const SelectedItem& item, std::vector<std::u16string>& modules);

// "*" when a folder is selected, else the modules of the files joined by "," in first-seen order,
// else the empty text.
std::u16string SelectionModules(const std::vector<SelectedItem>& items);

// Whether the module list ("*" or module ids joined by commas) allows `module`. Items are compared
// whole (blanks around an item are ignored): "audio" matches "video,audio" but not "myaudio".
bool MatchesModule(std::u16string_view list, std::u16string_view module);

// The submenu of the root command: each allowed and selected module's header followed by its
// formats, in table order. An empty `allowed` allows every module; an empty `selection` is "*".
std::vector<const MenuEntry*> SubmenuRows(std::u16string_view allowed, std::u16string_view selection);

}  // namespace vorn::explorer
