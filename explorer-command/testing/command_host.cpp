// Test host for the Explorer command library, run under Wine by the test suite. It loads the
// library as Explorer does, drives both commands through their class factories with selections of
// its own, switches them through the registry and invokes them; the stub main program beside it
// records how it was started.
//
// command_host.exe <golden folder>   (the library and the stub main program lie beside the host)
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Counts failed checks across the whole run; wmain turns it into the exit code.
int failures = 0;

// A failed check is counted and printed but does not stop the run, so code that goes on to use a
// pointer has to test it itself. The do/while makes the macro a single statement.
#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      ++failures;                                                             \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);             \
    }                                                                         \
  } while (0)
// Each argument is evaluated once, which matters because many checks wrap calls such as Release
// that change state. The message shows the expressions, not their values.
#define CHECK_EQ(a, b)                                                        \
  do {                                                                        \
    if (!((a) == (b))) {                                                      \
      ++failures;                                                             \
      std::printf("FAIL %s:%d: %s == %s\n", __FILE__, __LINE__, #a, #b);      \
    }                                                                         \
  } while (0)

constexpr CLSID kConvertClsid = {0x8f3e2b71, 0x9c4a, 0x4d6f, {0xa1, 0xe8, 0x7c, 0x2b, 0x91, 0xd4, 0x00, 0x01}};
constexpr CLSID kCatalogClsid = {0x8f3e2b71, 0x9c4a, 0x4d6f, {0xa1, 0xe8, 0x7c, 0x2b, 0x91, 0xd4, 0x00, 0x02}};
// Must be the same key that the library reads. The tests delete this whole tree under the current
// user, so real settings stored there are lost.
constexpr wchar_t kSettingsKey[] = L"Software\\VornSuite\\ExplorerConvert";

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
// Both pointers are filled by wmain from the loaded library before the first check runs.
GetClassObjectFn getClassObject;
CanUnloadNowFn canUnloadNow;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  // The length includes the terminating NUL, which is converted too and then popped off.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.pop_back();
  return s;
}

std::string ReadAll(const std::wstring& path) {
  // The share mode admits no writers, so a file that another process still has open for writing
  // reads as empty, just like a missing one. StubRecord relies on this and simply tries again.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got) data.append(buffer, got);
  CloseHandle(f);
  return data;
}

// ---- Registry --------------------------------------------------------------------------------

void ClearSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }

void SetSetting(const wchar_t* name, const wchar_t* value) {
  // A null value removes the setting, so a null in a case table stands for "absent", which is not
  // the same as an empty string.
  if (!value) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name);
    return;
  }
  // Creates the key when ClearSettings has removed it. The size is in bytes and includes the
  // terminator: L"1" is stored as 4 bytes.
  RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name, REG_SZ, value,
                  static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
}

// ---- A selection of our own ------------------------------------------------------------------

struct ItemData {
  std::wstring path;  // empty: a virtual item without a file-system path
  SFGAOF attributes = 0;
  // Makes GetAttributes fail, to see how the library treats an item it cannot classify.
  bool attributesFail = false;
};

ItemData File(const std::wstring& path) { return {path, SFGAO_STREAM}; }
ItemData Folder(const std::wstring& path) { return {path, SFGAO_FOLDER}; }
// Both bits at once, as the shell reports a file that it can also open like a folder.
ItemData Archive(const std::wstring& path) { return {path, SFGAO_FOLDER | SFGAO_STREAM}; }

// Items are made on each GetItemAt, so a leaked item reference shows as a live item count.
int liveItems = 0;

class FakeItem final : public IShellItem {
 public:
  explicit FakeItem(ItemData s) : data(std::move(s)) { ++liveItems; }
  ~FakeItem() { --liveItems; }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShellItem)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is copied first because the member is gone once the object has deleted itself.
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  STDMETHODIMP BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP GetParent(IShellItem**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDisplayName(SIGDN kind, LPWSTR* name) override {
    *name = nullptr;
    // An empty path plays the virtual item: it exists and has attributes, but asking for its
    // file-system path fails.
    if (kind != SIGDN_FILESYSPATH || data.path.empty()) return E_INVALIDARG;
    // SHStrDupW allocates with the COM task allocator, which is what lets the library free the
    // name with CoTaskMemFree.
    return SHStrDupW(data.path.c_str(), name);
  }
  STDMETHODIMP GetAttributes(SFGAOF mask, SFGAOF* attributes) override {
    if (data.attributesFail) return E_FAIL;
    *attributes = data.attributes & mask;
    // Follows the shell's rule of S_OK only when every asked bit is set. For File() and a mask of
    // folder and stream, the answer is the stream bit with S_FALSE.
    return *attributes == mask ? S_OK : S_FALSE;
  }
  STDMETHODIMP Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  ItemData data;
  // The first reference belongs to whoever called GetItemAt.
  ULONG refs = 1;
};

// Lives on the test's stack and ignores reference counting, so AddRef and Release give fixed
// numbers. The library must not use the array after the test function has left its scope.
class FakeSelection final : public IShellItemArray {
 public:
  explicit FakeSelection(std::vector<ItemData> s) : itemData(std::move(s)) {}
  bool countFails = false;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCount(DWORD* count) override {
    if (countFails) return E_FAIL;
    *count = static_cast<DWORD>(itemData.size());
    return S_OK;
  }
  // Hands out a new item on each call, even for the same index, and the caller owns its one
  // reference.
  STDMETHODIMP GetItemAt(DWORD i, IShellItem** item) override {
    if (i >= itemData.size()) return E_INVALIDARG;
    *item = new FakeItem(itemData[i]);
    return S_OK;
  }
  STDMETHODIMP EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<ItemData> itemData;
};

// A site that counts the references the command holds on it.
class FakeSite final : public IUnknown {
 public:
  // Starts at 1 for the test itself, so 2 means that the command holds exactly one reference. The
  // object is on the stack and never deletes itself.
  ULONG refs = 1;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

// ---- Helpers over the library -----------------------------------------------------------------

IClassFactory* Factory(const CLSID& clsid) {
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // On failure the result stays null and the callers skip their remaining steps.
  CHECK_EQ(hr, S_OK);
  return factory;
}

IExplorerCommand* Command(const CLSID& clsid) {
  IClassFactory* factory = Factory(clsid);
  if (!factory) return nullptr;
  IExplorerCommand* command = nullptr;
  CHECK_EQ(factory->CreateInstance(nullptr, IID_IExplorerCommand, reinterpret_cast<void**>(&command)), S_OK);
  // Zero shows that the new command holds no reference on its factory; the command lives on
  // without it.
  CHECK_EQ(factory->Release(), 0u);
  return command;
}

// Takes ownership of a string the library returned: copies it, then frees it. A null gives an
// empty string, and CoTaskMemFree accepts null.
std::wstring Take(LPWSTR text) {
  std::wstring s = text ? text : L"";
  CoTaskMemFree(text);
  return s;
}

EXPCMDSTATE State(IExplorerCommand* command, IShellItemArray* items) {
  EXPCMDSTATE state = ECS_ENABLED;
  // FALSE is the argument that tells a command not to do slow work, so the state has to come back
  // right away.
  CHECK_EQ(command->GetState(items, FALSE, &state), S_OK);
  return state;
}

struct Row {
  std::wstring title;
  EXPCMDSTATE state;
};

// The submenu as Explorer walks it: titles and states, every sub-command released again.
std::vector<Row> Submenu(IExplorerCommand* root) {
  std::vector<Row> rows;
  IEnumExplorerCommand* e = nullptr;
  // A command that offers no enumerator gives an empty list, the same as an enumerator without
  // rows.
  if (root->EnumSubCommands(&e) != S_OK || !e) return rows;
  IExplorerCommand* batch[4];
  ULONG fetched = 0;
  // A short last batch may answer S_FALSE, which still counts as success, so the loop ends on a
  // fetched count of zero. Thirteen rows arrive as 4, 4, 4, 1 and then 0.
  while (SUCCEEDED(e->Next(4, batch, &fetched)) && fetched) {
    for (ULONG i = 0; i < fetched; ++i) {
      LPWSTR title = nullptr;
      batch[i]->GetTitle(nullptr, &title);
      // The state is asked without a selection, so a row's disabled state has to come from the row
      // itself.
      rows.push_back({Take(title), State(batch[i], nullptr)});
      // Zero proves that the caller got the only reference and that the enumerator kept none.
      CHECK_EQ(batch[i]->Release(), 0u);
    }
  }
  CHECK_EQ(e->Release(), 0u);
  return rows;
}

// Flattens the rows for one comparison: a disabled header and one format become "Audio[-]|MP3|".
std::wstring Join(const std::vector<Row>& rows) {
  std::wstring s;
  for (const auto& r : rows) s += r.title + (r.state == ECS_DISABLED ? L"[-]" : L"") + L"|";
  return s;
}

// Has to name the folder into which the library writes its requests, since the tests find and
// delete them here.
std::wstring HandOffFolder() {
  wchar_t base[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
  return std::wstring(base) + L"\\VornSuite\\explorer-requests";
}

std::vector<std::wstring> RequestFiles() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((HandOffFolder() + L"\\*.json").c_str(), &found);
  // Covers both a folder that does not exist yet and one without requests.
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(found.cFileName);
  while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

void ClearRequests() {
  // The names are collected and the search is closed before the first deletion, so the listing
  // does not change while it is being walked.
  for (const auto& name : RequestFiles()) DeleteFileW((HandOffFolder() + L"\\" + name).c_str());
}

std::wstring ModuleFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s = path;
  return s.substr(0, s.find_last_of(L'\\'));
}

// ---- Checks ----------------------------------------------------------------------------------

void CheckExports(HMODULE module) {
  // The handle of a loaded module is its base address, so each relative address in the headers can
  // be added to it directly.
  auto* base = reinterpret_cast<const BYTE*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  std::set<std::string> names;
  auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
  // This count also covers functions exported by ordinal alone, which the set of names below would
  // miss.
  CHECK_EQ(exports->NumberOfFunctions, 2u);
  CHECK((names == std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject"}));
}

void CheckServer() {
  // Starts as a non-null value so that the later null check proves the library cleared it on
  // failure.
  void* out = reinterpret_cast<void*>(1);
  CHECK_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  CHECK_EQ(getClassObject(kConvertClsid, IID_IExplorerCommand, &out), E_NOINTERFACE);
  CHECK(out == nullptr);
  CHECK_EQ(getClassObject(kCatalogClsid, IID_IClassFactory, nullptr), E_POINTER);
  // The refused requests above must leave no object behind that keeps the library loaded.
  CHECK_EQ(canUnloadNow(), S_OK);

  for (const CLSID* clsid : {&kConvertClsid, &kCatalogClsid}) {
    IClassFactory* factory = Factory(*clsid);
    if (!factory) continue;
    // A living factory alone is enough to hold the library in memory.
    CHECK_EQ(canUnloadNow(), S_FALSE);
    CHECK_EQ(factory->AddRef(), 2u);
    CHECK_EQ(factory->Release(), 1u);

    // Any non-null outer object will do, because aggregation has to be refused before it is used.
    IUnknown* outer = factory;
    out = reinterpret_cast<void*>(1);
    CHECK_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    CHECK_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    CHECK(out == nullptr);

    IExplorerCommand* command = nullptr;
    CHECK_EQ(factory->CreateInstance(nullptr, IID_IExplorerCommand, reinterpret_cast<void**>(&command)), S_OK);
    if (command) {
      IObjectWithSite* withSite = nullptr;
      CHECK_EQ(command->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite)), S_OK);
      IUnknown* unknown = nullptr;
      CHECK_EQ(withSite->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
      // COM identity: asking any interface of an object for IUnknown must give the same pointer,
      // here through IObjectWithSite.
      CHECK(unknown == static_cast<IUnknown*>(command));

      IUnknown* got = nullptr;
      CHECK_EQ(withSite->GetSite(IID_IUnknown, reinterpret_cast<void**>(&got)), E_FAIL);
      FakeSite site;
      CHECK_EQ(withSite->SetSite(&site), S_OK);
      // Setting the same site twice must still leave one reference, so the count goes from 1 to 2
      // and not to 3.
      CHECK_EQ(withSite->SetSite(&site), S_OK);
      CHECK_EQ(site.refs, 2u);
      CHECK_EQ(withSite->GetSite(IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
      CHECK(got == &site);
      // GetSite returned a reference of its own, and it has to go before the count is expected to
      // fall back to 1.
      got->Release();
      CHECK_EQ(withSite->SetSite(nullptr), S_OK);
      CHECK_EQ(site.refs, 1u);
      CHECK_EQ(withSite->GetSite(IID_IUnknown, reinterpret_cast<void**>(&got)), E_FAIL);

      // A site still set when the last reference goes is released with the object.
      withSite->SetSite(&site);
      // The three interface pointers share one count, so the releases run 2, 1, 0 and only the
      // last destroys the object.
      CHECK_EQ(unknown->Release(), 2u);
      CHECK_EQ(withSite->Release(), 1u);
      CHECK_EQ(command->Release(), 0u);
      CHECK_EQ(site.refs, 1u);
    }
    // The lock is taken through a factory that is released straight after, to show that it belongs
    // to the library and not to that factory.
    CHECK_EQ(factory->LockServer(TRUE), S_OK);
    CHECK_EQ(factory->Release(), 0u);
    CHECK_EQ(canUnloadNow(), S_FALSE);  // locked, though nothing is alive
    // A fresh factory can undo the lock. Without this step the next class would start with a
    // library that refuses to unload.
    IClassFactory* again = Factory(*clsid);
    if (again) {
      again->LockServer(FALSE);
      again->Release();
    }
    CHECK_EQ(canUnloadNow(), S_OK);
  }
}

void CheckConvertMenu() {
  // The expected rows as Join writes them, in menu order; each group opens with its disabled
  // header.
  const std::wstring audio = L"Audio[-]|OGG Vorbis|MP3|FLAC|Opus|M4A / AAC|WAV|AIFF|M4A / ALAC (Lossless)|"
                             L"OGG Opus|WMA|AC3|MP2|";
  const std::wstring pictures = L"Pictures[-]|JPEG|PNG|WebP|AVIF|HEIC/HEIF|JPEG XL|GIF|BMP|TIFF|TGA|PPM|"
                                L"OpenEXR|HDR|DDS|";
  const std::wstring video = L"Video[-]|MP4|MKV|WebM|MOV|AVI|FLV|TS|3GP|WMV|OGV|GIF (animated)|"
                             L"WebP (animated)|";
  struct Case {
    const char* name;
    const wchar_t* convertEnabled;
    const wchar_t* enabled;
    const wchar_t* modules;
    std::vector<ItemData> items;
    EXPCMDSTATE state;
    std::wstring submenu;  // checked when shown
  };
  // ConvertEnabled outranks Enabled: "0" hides the menu although Enabled is "1", and "false" shows
  // it although Enabled is "0". With only the video module on, a selected mp3 still shows the
  // command, but with an empty submenu. "myaudio" does not switch on audio, so only the video rows
  // remain.
  const std::vector<Case> cases = {
      {"audio then video", nullptr, nullptr, nullptr, {File(L"C:\\m\\a.mp3"), File(L"C:\\m\\b.mkv")},
       ECS_ENABLED, audio + video},
      {"a folder among files", nullptr, nullptr, nullptr, {File(L"C:\\a.mp3"), Folder(L"C:\\d"), File(L"C:\\b.png")},
       ECS_ENABLED, audio + pictures + video},
      {"archive counts by its extension", nullptr, nullptr, nullptr, {Archive(L"C:\\x.zip")}, ECS_HIDDEN, L""},
      {"unreadable attributes: a file", nullptr, nullptr, nullptr, {{L"C:\\d.flac", 0, true}}, ECS_ENABLED, audio},
      {"ts and virtual items only", nullptr, nullptr, nullptr, {File(L"C:\\a.ts"), File(L"")}, ECS_HIDDEN, L""},
      {"ConvertEnabled 0 wins", L"0", L"1", nullptr, {File(L"C:\\a.mp3")}, ECS_HIDDEN, L""},
      {"Enabled 0 without ConvertEnabled", nullptr, L"0", nullptr, {File(L"C:\\a.mp3")}, ECS_HIDDEN, L""},
      {"ConvertEnabled false shows", L"false", L"0", nullptr, {File(L"C:\\a.mp3")}, ECS_ENABLED, audio},
      {"modules video, mp3 selected", nullptr, nullptr, L"video", {File(L"C:\\a.mp3")}, ECS_ENABLED, L""},
      {"modules pictures, folder", nullptr, nullptr, L"pictures", {Folder(L"C:\\d")}, ECS_ENABLED, pictures},
      {"modules star", nullptr, nullptr, L"*", {File(L"C:\\x.asf")}, ECS_ENABLED, audio + video},
      {"module names compared whole", nullptr, nullptr, L"myaudio,video", {File(L"C:\\a.mp3"), File(L"C:\\b.avi")},
       ECS_ENABLED, video},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty key, so a setting from the previous case cannot leak in.
    ClearSettings();
    SetSetting(L"ConvertEnabled", c.convertEnabled);
    SetSetting(L"Enabled", c.enabled);
    SetSetting(L"ExplorerConvertModules", c.modules);
    IExplorerCommand* root = Command(kConvertClsid);
    if (!root) continue;
    FakeSelection selection(c.items);
    // The state must be asked first: EnumSubCommands receives no selection, so its rows can only
    // follow from the one that GetState saw.
    EXPCMDSTATE state = State(root, &selection);
    std::wstring submenu = state == ECS_ENABLED ? Join(Submenu(root)) : L"";
    if (state != c.state || submenu != c.submenu) {
      ++failures;
      std::printf("FAIL convert menu case \"%s\": state %d, submenu %s\n", c.name, static_cast<int>(state),
                  Utf8(submenu).c_str());
    }
    CHECK_EQ(root->Release(), 0u);
  }
  // Every item handed out in the cases above must have been released by now.
  CHECK_EQ(liveItems, 0);

  // Fixed answers of the root and a failing selection.
  ClearSettings();
  IExplorerCommand* root = Command(kConvertClsid);
  if (!root) return;
  LPWSTR text = nullptr;
  CHECK_EQ(root->GetTitle(nullptr, &text), S_OK);
  CHECK(Take(text) == L"Convert to");
  // Without InstallDir and MainExe there is no program to take an icon from.
  CHECK_EQ(root->GetIcon(nullptr, &text), E_NOTIMPL);
  CHECK(text == nullptr);
  // InstallDir ends in a backslash here and the expected text keeps it next to the separator that
  // is added, hence the doubled one. The ",0" picks the first icon of the program.
  SetSetting(L"InstallDir", L"C:\\Vorn\\");
  SetSetting(L"MainExe", L"vorn-suite-shell.exe");
  CHECK_EQ(root->GetIcon(nullptr, &text), S_OK);
  CHECK(Take(text) == L"C:\\Vorn\\\\vorn-suite-shell.exe,0");
  SetSetting(L"MainExe", std::wstring(260, L'x').c_str());  // too long: reads as absent
  CHECK_EQ(root->GetIcon(nullptr, &text), E_NOTIMPL);
  GUID name;
  CHECK_EQ(root->GetCanonicalName(&name), S_OK);
  CHECK(IsEqualGUID(name, kConvertClsid));
  EXPCMDFLAGS flags = 0;
  CHECK_EQ(root->GetFlags(&flags), S_OK);
  CHECK_EQ(flags, static_cast<EXPCMDFLAGS>(ECF_HASSUBCOMMANDS));
  // A selection that cannot be counted, and no selection at all, both hide the command instead of
  // failing the call.
  FakeSelection failing({File(L"C:\\a.mp3")});
  failing.countFails = true;
  CHECK_EQ(State(root, &failing), ECS_HIDDEN);
  CHECK_EQ(State(root, nullptr), ECS_HIDDEN);
  CHECK_EQ(root->Invoke(nullptr, nullptr), S_OK);

  // The enumerator over the 13 audio rows.
  FakeSelection songs({File(L"C:\\Song.MP3")});
  // Upper-case "MP3" has to match too. This call also supplies the selection for the enumerator
  // below.
  CHECK_EQ(State(root, &songs), ECS_ENABLED);
  IEnumExplorerCommand* e = nullptr;
  CHECK_EQ(root->EnumSubCommands(&e), S_OK);
  if (e) {
    IExplorerCommand* batch[50] = {};
    // A value the library would not produce, so the check shows that Next really wrote the count.
    ULONG fetched = 99;
    // Asking for 50 and getting 13 is a short fetch, reported as S_FALSE with the 13 rows still
    // valid.
    CHECK_EQ(e->Next(50, batch, &fetched), S_FALSE);
    CHECK_EQ(fetched, 13u);
    CHECK_EQ(canUnloadNow(), S_FALSE);
    if (fetched == 13) {
      // The text pointer only serves as a spare place for the out parameter, as the call is
      // expected to refuse.
      CHECK_EQ(batch[0]->EnumSubCommands(reinterpret_cast<IEnumExplorerCommand**>(&text)), E_NOTIMPL);
      CHECK_EQ(batch[0]->Invoke(&songs, nullptr), S_OK);  // a header does nothing
      CHECK_EQ(batch[1]->GetCanonicalName(&name), S_OK);
      CHECK(IsEqualGUID(name, GUID{}));
      CHECK_EQ(batch[1]->GetFlags(&flags), S_OK);
      CHECK_EQ(flags, static_cast<EXPCMDFLAGS>(ECF_DEFAULT));
    }
    // Bounded by the array as well, in case the count that came back is wrong.
    for (ULONG i = 0; i < fetched && i < 50; ++i) batch[i]->Release();
    CHECK_EQ(e->Next(1, batch, &fetched), S_FALSE);
    CHECK_EQ(fetched, 0u);
    CHECK_EQ(e->Skip(100), S_OK);
    CHECK_EQ(e->Reset(), S_OK);
    // Skipping 12 of 13 rows leaves only the last. The clone must start from that position, so
    // asking it for 2 gives 1, namely MP2.
    CHECK_EQ(e->Skip(12), S_OK);
    IEnumExplorerCommand* clone = nullptr;
    CHECK_EQ(e->Clone(&clone), S_OK);
    if (clone) {
      CHECK_EQ(clone->Next(2, batch, &fetched), S_FALSE);
      CHECK_EQ(fetched, 1u);
      if (fetched == 1) {
        // The comma operator makes GetTitle fill the pointer before its value is passed to Take.
        CHECK(Take((batch[0]->GetTitle(nullptr, &text), text)) == L"MP2");
        batch[0]->Release();
      }
      CHECK_EQ(clone->Release(), 0u);
    }
    CHECK_EQ(e->Release(), 0u);
  }
  CHECK_EQ(root->Release(), 0u);
  CHECK_EQ(liveItems, 0);
}

void CheckCatalogState() {
  struct Case {
    const wchar_t* catalogEnabled;
    std::vector<ItemData> items;
    EXPCMDSTATE state;
  };
  // Only the exact value "1" switches the command on; an absent value or "true" leaves it hidden.
  // The selection needs a real folder, so an archive does not count, while a folder without a path
  // does, since the state looks at the kind of item and not at its path.
  const std::vector<Case> cases = {
      {L"1", {Folder(L"C:\\Photos")}, ECS_ENABLED},
      {L"0", {Folder(L"C:\\Photos")}, ECS_HIDDEN},
      {nullptr, {Folder(L"C:\\Photos")}, ECS_HIDDEN},
      {L"true", {Folder(L"C:\\Photos")}, ECS_HIDDEN},
      {L"1", {File(L"C:\\a.jpg"), File(L"C:\\b.jpg")}, ECS_HIDDEN},
      {L"1", {Archive(L"C:\\x.zip")}, ECS_HIDDEN},
      {L"1", {File(L"C:\\a.jpg"), Folder(L"")}, ECS_ENABLED},
      {L"1", {}, ECS_HIDDEN},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ClearSettings();
    SetSetting(L"CatalogEnabled", cases[i].catalogEnabled);
    IExplorerCommand* command = Command(kCatalogClsid);
    if (!command) continue;
    FakeSelection selection(cases[i].items);
    EXPCMDSTATE state = State(command, &selection);
    if (state != cases[i].state) {
      ++failures;
      std::printf("FAIL catalog state case %u: %d\n", static_cast<unsigned>(i), static_cast<int>(state));
    }
    CHECK_EQ(command->Release(), 0u);
  }
  IExplorerCommand* command = Command(kCatalogClsid);
  if (!command) return;
  LPWSTR text = nullptr;
  CHECK_EQ(command->GetTitle(nullptr, &text), S_OK);
  CHECK(Take(text) == L"Add folder to Vorn Catalog");
  // The last case cleared the settings without naming a program, so there is no icon to offer.
  CHECK_EQ(command->GetIcon(nullptr, &text), E_NOTIMPL);
  CHECK(text == nullptr);
  GUID name;
  command->GetCanonicalName(&name);
  CHECK(IsEqualGUID(name, kCatalogClsid));
  CHECK_EQ(command->Release(), 0u);
  CHECK_EQ(liveItems, 0);
}

// The written request with its id and time replaced by those of the golden files.
std::string Normalised(const std::string& doc, const std::wstring& fileName) {
  // Drops the 5 characters of ".json"; what remains must be the request id.
  std::string id = Utf8(fileName.substr(0, fileName.size() - 5));
  std::string out = doc;
  std::size_t at = out.find("\"requestId\":\"" + id + "\"");
  // The id inside the document has to equal the file name, and a GUID in braces is 38 characters
  // long.
  if (at == std::string::npos || id.size() != 38) return "bad id: " + doc;
  // The 13 skipped characters are the key with its quotes, the colon and the opening quote of the
  // value.
  out.replace(at + 13, 38, "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  std::size_t t = out.find("\"receivedAt\":\"");
  // The value starts 14 characters after the key does and has 24 characters: 19 up to the seconds,
  // then ".000Z". The length is tested first so that the comparison and the replacement stay
  // inside the text.
  if (t == std::string::npos || out.size() < t + 14 + 24 || out.compare(t + 14 + 19, 5, ".000Z") != 0)
    return "bad time: " + doc;
  out.replace(t + 14, 24, "2026-03-04T05:06:07.000Z");
  return out;
}

// Waits until the stub main program has written its record, at most `ms` milliseconds.
std::string StubRecord(const std::wstring& path, DWORD ms) {
  // The record counts as complete once it ends in a newline; a partly written one is read again
  // every 50 ms. After the limit, whatever is there is returned, possibly nothing.
  for (DWORD waited = 0;; waited += 50) {
    std::string s = ReadAll(path);
    if (!s.empty() && s.back() == '\n') return s;
    if (waited >= ms) return s;
    Sleep(50);
  }
}

void CheckInvoke(const std::wstring& golden) {
  const std::wstring record = ModuleFolder() + L"\\stub-command-line.txt";
  // The started program inherits this environment and learns from it where to write its record.
  SetEnvironmentVariableW(L"VORN_STUB_RECORD", record.c_str());
  // Accented and Japanese letters, quotes and a network path put both the UTF-8 conversion and the
  // JSON escaping to the test.
  const std::vector<ItemData> songs = {File(L"C:\\Music\\a b.flac"),
                                       File(L"C:\\Músic\\日本語 \"q\".wav"),
                                       {L"", 0, false},  // virtual: left out
                                       File(L"\\\\server\\share\\x.mp3")};
  // Real folders are mixed with a file, an archive and a folder without a path, so the golden file
  // also shows which items are left out.
  const std::vector<ItemData> places = {Folder(L"C:\\Photos\\Trip \"2025\""), File(L"C:\\Photos\\a.jpg"),
                                        Archive(L"C:\\Photos\\b.zip"), Folder(L"D:\\"), Folder(L"")};
  struct Case {
    const char* name;
    const CLSID* clsid;
    std::vector<ItemData> items;
    const wchar_t* goldenFile;
  };
  const std::vector<Case> cases = {
      {"convert to MP3", &kConvertClsid, songs, L"convert-mp3.json"},
      {"add folders to the catalog", &kCatalogClsid, places, L"catalog.json"},
  };
  for (const auto& c : cases) {
    ClearSettings();
    ClearRequests();
    // A record left from the previous case would otherwise be taken for this one.
    DeleteFileW(record.c_str());
    SetSetting(L"CatalogEnabled", L"1");
    SetSetting(L"InstallDir", ModuleFolder().c_str());
    SetSetting(L"MainExe", L"vorn-stub-main.exe");
    IExplorerCommand* command = Command(*c.clsid);
    if (!command) continue;
    FakeSelection selection(c.items);
    IExplorerCommand* target = command;
    IEnumExplorerCommand* e = nullptr;
    IExplorerCommand* batch[5] = {};
    ULONG fetched = 0;
    // Comparing addresses is enough, because the table points at these same constants. The state
    // is asked before the submenu so that the command knows its selection.
    if (c.clsid == &kConvertClsid) {  // Audio header, then OGG Vorbis, MP3
      CHECK_EQ(State(command, &selection), ECS_ENABLED);
      CHECK_EQ(command->EnumSubCommands(&e), S_OK);
      if (e) e->Next(3, batch, &fetched);
      if (fetched != 3) {
        ++failures;
        continue;
      }
      target = batch[2];
    }
    CHECK_EQ(target->Invoke(&selection, nullptr), S_OK);
    std::vector<std::wstring> files = RequestFiles();
    CHECK_EQ(files.size(), 1u);
    if (files.size() == 1) {
      std::string doc = ReadAll(HandOffFolder() + L"\\" + files[0]);
      std::string expected = ReadAll(golden + L"\\" + c.goldenFile);
      // A missing golden file reads as empty, and the last condition keeps that from passing.
      if (Normalised(doc, files[0]) != expected || expected.empty()) {
        ++failures;
        std::printf("FAIL %s: request file\n  got:      %s\n  expected: %s\n", c.name, doc.c_str(), expected.c_str());
      }
      // The program runs as a separate process, so its record may appear well after Invoke has
      // returned.
      std::string line = StubRecord(record, 15000);
      std::printf("%s: the main program was started as %s", c.name, line.empty() ? "(not started)\n" : line.c_str());
      std::string want = "--vorn-request-file \"" + Utf8(HandOffFolder() + L"\\" + files[0]) + "\"\n";
      // Only the end is compared, since the line starts with the program's own path. The length
      // test comes first because the subtraction would wrap around on a shorter line.
      if (line.size() < want.size() || line.compare(line.size() - want.size(), want.size(), want) != 0) {
        ++failures;
        std::printf("FAIL %s: stub command line\n  got:  %s  want: ...%s", c.name, line.c_str(), want.c_str());
      }
    }
    for (ULONG i = 0; i < fetched; ++i) batch[i]->Release();
    if (e) e->Release();
    CHECK_EQ(command->Release(), 0u);
  }

  // Without MainExe the request waits in the folder and nothing is started.
  ClearSettings();
  ClearRequests();
  DeleteFileW(record.c_str());
  // CatalogEnabled stays unset too, so the request expected below shows that Invoke does not
  // depend on that switch.
  SetSetting(L"InstallDir", ModuleFolder().c_str());
  IExplorerCommand* catalog = Command(kCatalogClsid);
  if (catalog) {
    FakeSelection folder({Folder(L"C:\\Photos")});
    CHECK_EQ(catalog->Invoke(&folder, nullptr), S_OK);
    CHECK_EQ(RequestFiles().size(), 1u);
    // Nothing here is a folder with a path, so Invoke succeeds without writing, and the count
    // stays at the one request from before.
    FakeSelection filesOnly({File(L"C:\\a.jpg"), Folder(L"")});
    CHECK_EQ(catalog->Invoke(&filesOnly, nullptr), S_OK);
    CHECK_EQ(catalog->Invoke(nullptr, nullptr), S_OK);
    CHECK_EQ(RequestFiles().size(), 1u);
    CHECK_EQ(catalog->Release(), 0u);
  }
  // Gives a program started by mistake time to leave its record before its absence is checked.
  Sleep(500);
  CHECK(ReadAll(record).empty());
  CHECK_EQ(liveItems, 0);
}

// The commands over the platform's own shell items for a real folder and a real file.
void CheckRealItems() {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"vorn-explorer-items";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring file = folder + L"\\take.flac";
  // An empty file is enough, as the .flac extension alone makes it convertible. The handle is
  // closed at once so that the file can be deleted later.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  ClearSettings();
  SetSetting(L"CatalogEnabled", L"1");
  struct Case {
    const std::wstring* path;
    EXPCMDSTATE convert, catalog;
  };
  // The folder suits both commands; the file can be converted but must not be offered to the
  // catalog.
  for (const Case& c : {Case{&folder, ECS_ENABLED, ECS_ENABLED}, Case{&file, ECS_ENABLED, ECS_HIDDEN}}) {
    IShellItem* item = nullptr;
    IShellItemArray* items = nullptr;
    // The array is built only if the item was made. When just the second call fails, the item is
    // still held and is released in the failure branch.
    if (FAILED(SHCreateItemFromParsingName(c.path->c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item))) ||
        FAILED(SHCreateShellItemArrayFromShellItem(item, IID_IShellItemArray, reinterpret_cast<void**>(&items)))) {
      ++failures;
      std::printf("FAIL no shell item for %s\n", Utf8(*c.path).c_str());
      if (item) item->Release();
      continue;
    }
    IExplorerCommand* convert = Command(kConvertClsid);
    IExplorerCommand* catalog = Command(kCatalogClsid);
    if (convert && catalog) {
      CHECK_EQ(State(convert, items), c.convert);
      CHECK_EQ(State(catalog, items), c.catalog);
      convert->Release();
      catalog->Release();
    }
    items->Release();
    item->Release();
  }
  // The file goes first, because RemoveDirectoryW removes only an empty folder.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Exit code 2 means wrong usage, 1 a failed check or an unusable library, and 0 a full pass.
  if (argc != 2) {
    std::printf("usage: command_host <golden folder>\n");
    return 2;
  }
  // COM has to be ready on this thread before shell items are created in CheckRealItems.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The full path makes the loader take the library beside the host and not one found along the
  // search path.
  HMODULE library = LoadLibraryW((ModuleFolder() + L"\\VornExplorerCommand.dll").c_str());
  if (!library) {
    std::printf("FAIL cannot load VornExplorerCommand.dll (%lu)\n", GetLastError());
    return 1;
  }
  getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
  canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(library, "DllCanUnloadNow")));
  if (!getClassObject || !canUnloadNow) {
    std::printf("FAIL missing exports\n");
    return 1;
  }
  CheckExports(library);
  CheckServer();
  CheckConvertMenu();
  CheckCatalogState();
  CheckInvoke(argv[1]);
  CheckRealItems();
  // After all checks no object and no lock may remain, or Explorer could never unload the library.
  CHECK_EQ(canUnloadNow(), S_OK);
  // Leaves neither test settings nor request files behind in the user's profile.
  ClearSettings();
  ClearRequests();
  // Unloaded only after the last call through the two function pointers, which are invalid from
  // here on.
  FreeLibrary(library);
  CoUninitialize();
  // The success text has no placeholder, so printf ignores the extra argument.
  std::printf(failures ? "%d check(s) failed\n" : "all checks passed\n", failures);
  return failures ? 1 : 0;
}
