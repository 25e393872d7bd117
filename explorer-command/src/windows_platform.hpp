// The Windows side of the command library: the request platform over the registry, the shell and
// the file system, and what the commands read from Explorer's selection.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "menu.hpp"
#include "request.hpp"

namespace vorn::explorer {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide strings");

inline const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline const wchar_t* Wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

class WindowsPlatform final : public RequestPlatform {
 public:
  std::u16string ReadSetting(const char16_t* name) override;
  bool LocalAppDataFolder(std::u16string& folder) override;
  void CreateFolder(const std::u16string& path) override;
  bool NewRequestId(std::u16string& id) override;
  UtcTime Now() override;
  bool ToUtf8(const std::u16string& text, std::string& bytes) override;
  void* CreateNewFile(const std::u16string& path) override;
  bool Write(void* file, const char* data, std::size_t size, std::size_t& written) override;
  void Close(void* file) override;
  void Remove(const std::u16string& path) override;
  void Start(const std::u16string& program, const std::u16string& parameters,
             const std::u16string& workingFolder) override;
};

// Reads one string value of the library's registry key afresh (empty when absent or unreadable).
std::u16string ReadExplorerSetting(const char16_t* name);

// The selected items as the menu rules see them: whether each is a real folder and, when asked
// for, its file-system path (files: `filePaths`; folders: `folderPaths`). Items that cannot be taken
// are left out; a null array or a failing count gives no items.
std::vector<SelectedItem> ReadSelection(IShellItemArray* items, bool filePaths, bool folderPaths);

// Appends the file-system path of every item that has one, files and folders alike.
HRESULT CollectItemPaths(IShellItemArray* items, std::vector<std::u16string>* paths);

}  // namespace vorn::explorer
