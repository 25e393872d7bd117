/*
 * Carries out the registry, folder, file and process calls behind the request platform, and turns
 * a shell item array into plain structs or paths. Failures come back as false, null or an empty
 * value, while CreateFolder, Remove and Start drop them. For a selection, the item's attributes
 * come first, because they decide whether its path is wanted; a file is opened only when its path
 * was read and its extension is judged by content. A handle from CreateNewFile goes through Write
 * and ends in Close.
 */
#include "windows_platform.hpp"

#include <objbase.h>
#include <shlobj.h>
#include <shellapi.h>

#include "vorn_generated/content_check.hpp"

namespace vorn::explorer {

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\VornSuite\\ExplorerConvert";

// The file-system path of one item; false when it has none (a virtual item).
bool ItemPath(IShellItem* item, std::u16string& path) {
  // The shell allocates the name with the COM task allocator, so each way out after success must
  // free it, including a throwing assign.
  PWSTR name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return false;
  try {
    path.assign(reinterpret_cast<const char16_t*>(name));
  } catch (...) {
    CoTaskMemFree(name);
    throw;
  }
  CoTaskMemFree(name);
  return true;
}

// A folder that is not at the same time a stream (an archive shown as a folder is a file here).
bool IsRealFolder(IShellItem* item) {
  SFGAOF attributes = 0;
  // A partial match answers S_FALSE, which FAILED lets through, so a plain folder with only one of
  // the two bits is still judged. Unreadable attributes make the item a file.
  if (FAILED(item->GetAttributes(SFGAO_FOLDER | SFGAO_STREAM, &attributes))) return false;
  return (attributes & SFGAO_FOLDER) && !(attributes & SFGAO_STREAM);
}

// Whether the first bytes of a file on disk make it media (for the content-judged extensions). Only a
// disk file is read: a pipe or a device would hold the menu.
bool FileMediaByContent(const std::u16string& path) {
  HANDLE file = CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char head[vorn::formats::kContentHeadBytes];
  DWORD got = 0, read = 0;
  // ReadFile may deliver less than asked, so reading goes on until the head is full or a read
  // brings nothing. A shorter file is judged by the bytes it has.
  if (GetFileType(file) == FILE_TYPE_DISK)
    while (got < sizeof head && ReadFile(file, head + got, static_cast<DWORD>(sizeof head - got), &read, nullptr) && read > 0)
      got += read;
  CloseHandle(file);
  return MediaByContent(head, got);
}

struct ItemHolder {
  IShellItem* item = nullptr;
  ~ItemHolder() {
    if (item) item->Release();
  }
};

}  // namespace

std::u16string ReadExplorerSetting(const char16_t* name) {
  // Room for 260 UTF-16 units with the terminator. A value of 260 characters needs 522 bytes, so
  // the call fails and the setting reads as empty.
  BYTE buffer[520] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, Wide(name), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return {};
  const auto* text = reinterpret_cast<const char16_t*>(buffer);
  std::size_t length = 0;
  while (length < sizeof buffer / 2 && text[length]) ++length;
  return std::u16string(text, length);
}

std::u16string WindowsPlatform::ReadSetting(const char16_t* name) { return ReadExplorerSetting(name); }

bool WindowsPlatform::LocalAppDataFolder(std::u16string& folder) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) return false;
  folder.assign(reinterpret_cast<const char16_t*>(buffer));
  return true;
}

// Makes one level only, so the parent must exist already. An existing folder makes the call fail
// harmlessly.
void WindowsPlatform::CreateFolder(const std::u16string& path) { CreateDirectoryW(Wide(path), nullptr); }

bool WindowsPlatform::NewRequestId(std::u16string& id) {
  GUID guid = {};
  if (FAILED(CoCreateGuid(&guid))) return false;
  wchar_t buffer[64] = {};
  if (StringFromGUID2(guid, buffer, 64) <= 0) return false;
  id.assign(reinterpret_cast<const char16_t*>(buffer));
  return true;
}

UtcTime WindowsPlatform::Now() {
  SYSTEMTIME t = {};
  GetSystemTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool WindowsPlatform::ToUtf8(const std::u16string& text, std::string& bytes) {
  // The length -1 counts the terminating NUL, so empty text gives size 1 and is refused like the
  // failure value 0.
  int size = WideCharToMultiByte(CP_UTF8, 0, Wide(text), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return false;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, Wide(text), -1, bytes.data(), size, nullptr, nullptr) != size) return false;
  bytes.pop_back();  // the terminating NUL
  return true;
}

void* WindowsPlatform::CreateNewFile(const std::u16string& path) {
  // CREATE_NEW fails when the name exists, so no file is overwritten, and share mode 0 keeps
  // others from opening it until Close.
  HANDLE file = CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool WindowsPlatform::Write(void* file, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  // WriteFile takes a 32-bit count; a larger size would be cut by the cast.
  if (size > MAXDWORD) return false;
  DWORD count = 0;
  BOOL ok = WriteFile(static_cast<HANDLE>(file), data, static_cast<DWORD>(size), &count, nullptr);
  written = count;
  return ok != FALSE;
}

void WindowsPlatform::Close(void* file) { CloseHandle(static_cast<HANDLE>(file)); }

void WindowsPlatform::Remove(const std::u16string& path) { DeleteFileW(Wide(path)); }

void WindowsPlatform::Start(const std::u16string& program, const std::u16string& parameters,
                            const std::u16string& workingFolder) {
  ShellExecuteW(nullptr, L"open", Wide(program), Wide(parameters), Wide(workingFolder), SW_SHOWNORMAL);
}

std::vector<SelectedItem> ReadSelection(IShellItemArray* items, bool filePaths, bool folderPaths) {
  std::vector<SelectedItem> selection;
  DWORD count = 0;
  if (!items || FAILED(items->GetCount(&count))) return selection;
  for (DWORD i = 0; i < count; ++i) {
    ItemHolder held;
    if (FAILED(items->GetItemAt(i, &held.item)) || !held.item) continue;
    SelectedItem entry;
    entry.folder = IsRealFolder(held.item);
    // An item whose path is unwanted or cannot be read keeps its entry with an empty path, so it
    // still counts as a file or folder.
    if (entry.folder ? folderPaths : filePaths) ItemPath(held.item, entry.path);
    if (!entry.folder && !entry.path.empty() && ContentJudgedExtensions.Contains(LowerExtension(entry.path)))
      entry.media_by_content = FileMediaByContent(entry.path);
    selection.push_back(std::move(entry));
  }
  return selection;
}

HRESULT CollectItemPaths(IShellItemArray* items, std::vector<std::u16string>* paths) {
  if (!items || !paths) return E_INVALIDARG;
  DWORD count = 0;
  // A failing count is passed on to the caller, whereas a single item that fails is skipped and
  // the result stays S_OK.
  HRESULT hr = items->GetCount(&count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    ItemHolder held;
    if (FAILED(items->GetItemAt(i, &held.item)) || !held.item) continue;
    std::u16string path;
    if (ItemPath(held.item, path)) paths->push_back(std::move(path));
  }
  return S_OK;
}

}  // namespace vorn::explorer
