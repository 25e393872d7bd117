/*
 * Turns selected files into a comma-joined list of module ids, and filters the constant menu table
 * by such a list into submenu rows. SelectionModules passes files to AppendModulesForItem, which
 * goes by extension, or by the first bytes where the name settles nothing. SubmenuRows reads the
 * list back through MatchesModule, so both sides must agree on the comma and on "*" for
 * everything.
 */
#include "menu.hpp"

#include <cwctype>

#include "vorn_generated/content_check.hpp"

namespace vorn::explorer {

namespace {

void AddOnce(std::vector<std::u16string>& modules, std::u16string_view module) {
  for (const auto& m : modules)
    if (m == module) return;
  modules.emplace_back(module);
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ExtensionList::Contains(std::u16string_view ext) const {
  for (std::size_t i = 0; i < size; ++i)
    if (ext == items[i]) return true;
  return false;
}

std::u16string LowerExtension(std::u16string_view path) {
  std::size_t nameStart = 0;
  std::size_t sep = path.find_last_of(u"\\/");
  if (sep != std::u16string_view::npos) nameStart = sep + 1;
  std::size_t dot = path.rfind(u'.');
  // A dot that opens the name starts no extension, so ".profile" gives an empty text; so does
  // "a.b\readme", whose dot lies in the folder part.
  if (dot == std::u16string_view::npos || dot <= nameStart) return {};
  std::u16string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return ext;
}

bool MediaByContent(const unsigned char* head, std::size_t size) {
  return vorn::formats::looks_like_transport_stream(head, size);
}

void AppendModulesForExtension(std::u16string_view ext, std::vector<std::u16string>& modules) {
  if (ext.empty() || ContentJudgedExtensions.Contains(ext)) return;
  // A claim ends the search: the first module claiming the extension gets it alone. Without a
  // claim, the loop below adds every module that lists it.
  for (const auto& m : ConvertModules)
    if (m.claims.Contains(ext)) return AddOnce(modules, m.module);
  for (const auto& m : ConvertModules)
    if (m.extensions.Contains(ext)) AddOnce(modules, m.module);
}

void AppendModulesForItem(const SelectedItem& item, std::vector<std::u16string>& modules) {
  const std::u16string ext = LowerExtension(item.path);
  if (!ContentJudgedExtensions.Contains(ext)) return AppendModulesForExtension(ext, modules);
  if (!item.media_by_content) return;
  for (const auto& m : ConvertModules)
    if (m.extensions.Contains(ext)) AddOnce(modules, m.module);
}

std::u16string SelectionModules(const std::vector<SelectedItem>& items) {
  bool folderSeen = false;
  std::vector<std::u16string> modules;
  for (const auto& item : items) {
    if (item.folder) {
      folderSeen = true;
      continue;
    }
    if (!item.path.empty()) AppendModulesForItem(item, modules);
  }
  if (folderSeen) return u"*";
  std::u16string joined;
  for (const auto& m : modules) {
    if (!joined.empty()) joined += u',';
    joined += m;
  }
  return joined;
}

bool MatchesModule(std::u16string_view list, std::u16string_view module) {
  if (list == u"*" || module.empty()) return true;
  while (true) {
    std::size_t comma = list.find(u',');
    // With no comma left, substr takes the rest, so the last item is still compared before the
    // loop gives up.
    if (TrimBlanks(list.substr(0, comma)) == module) return true;
    if (comma == std::u16string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<const MenuEntry*> SubmenuRows(std::u16string_view allowed, std::u16string_view selection) {
  if (allowed.empty()) allowed = u"*";
  if (selection.empty()) selection = u"*";
  std::vector<const MenuEntry*> rows;
  for (const auto& header : ConvertMenuTable) {
    if (!IsHeader(header)) continue;
    if (!MatchesModule(allowed, header.module) || !MatchesModule(selection, header.module)) continue;
    rows.push_back(&header);
    std::u16string_view module = header.module;
    // This scans the whole table again, so a module's formats follow its header even where the
    // table keeps them apart.
    for (const auto& row : ConvertMenuTable)
      if (!IsHeader(row) && module == row.module) rows.push_back(&row);
  }
  return rows;
}

}  // namespace vorn::explorer
