// The in-process COM server: two class factories, the "Convert to" command with its submenu
// enumerator and the "Add folder to Vorn Catalog" command. Every failure goes back to Explorer as an
// HRESULT; nothing is shown or logged, and every setting is read afresh at each use.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "menu.hpp"
#include "request.hpp"
#include "windows_platform.hpp"

namespace vorn::explorer {
namespace {

// {8f3e2b71-9c4a-4d6f-a1e8-7c2b91d40001}: "Convert to"; ...0002: "Add folder to Vorn Catalog".
constexpr CLSID kConvertClsid = {0x8f3e2b71, 0x9c4a, 0x4d6f, {0xa1, 0xe8, 0x7c, 0x2b, 0x91, 0xd4, 0x00, 0x01}};
constexpr CLSID kCatalogClsid = {0x8f3e2b71, 0x9c4a, 0x4d6f, {0xa1, 0xe8, 0x7c, 0x2b, 0x91, 0xd4, 0x00, 0x02}};
// The interfaces that the server answers for, spelt out so that the library needs no GUID library.
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidExplorerCommand = {0xa08ce4d0, 0xfa25, 0x44ab, {0xb5, 0x7c, 0xc7, 0xb1, 0xc3, 0x23, 0xe0, 0xb9}};
constexpr IID kIidEnumExplorerCommand = {0xa88826f8, 0x186f, 0x4987, {0xaa, 0xde, 0xea, 0x0c, 0xef, 0x8f, 0xbf, 0xe8}};
constexpr IID kIidObjectWithSite = {0xfc4801a3, 0x2ba9, 0x11cf, {0xa2, 0x29, 0x00, 0xaa, 0x00, 0x3d, 0x73, 0x52}};

constexpr char16_t kConvertTitle[] = u"Convert to";
constexpr char16_t kConvertToolTip[] = u"Saves converted files in an Vorn Converted folder beside the original.";
constexpr char16_t kCatalogTitle[] = u"Add folder to Vorn Catalog";
constexpr char16_t kCatalogToolTip[] =
    u"Adds this folder as an Vorn Catalog source. Files on disk are not changed.";

// Objects and factories alive plus unmatched LockServer(TRUE) calls.
LONG ServerLockCount = 0;

HRESULT Dup(const char16_t* text, LPWSTR* out) {
  if (!out) return E_POINTER;
  return SHStrDupW(Wide(text), out);
}

// Runs a step that may run out of memory while building strings.
template <class Step>
HRESULT Guarded(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Lowers an object's count and destroys the object with its last reference; answers the new count.
template <class Object>
ULONG DropReference(LONG& refCount, Object* object) {
  LONG count = InterlockedDecrement(&refCount);
  if (count == 0) delete object;
  return static_cast<ULONG>(count);
}

class ServerObject {
 protected:
  ServerObject() { InterlockedIncrement(&ServerLockCount); }
  ~ServerObject() { InterlockedDecrement(&ServerLockCount); }
};

// Reference counting and interface lookup of an object that answers for one interface besides
// IUnknown (the enumerator and the factories).
template <class Interface, const IID& kIid>
class SingleInterfaceObject : public Interface, private ServerObject {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, kIidUnknown) && !IsEqualIID(iid, kIid)) return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }
  STDMETHODIMP_(ULONG) Release() override { return DropReference(refCount, this); }

  virtual ~SingleInterfaceObject() = default;

 private:
  LONG refCount = 1;
};

// What both commands share: reference counting, interface lookup and the site.
class SiteCommand : public IExplorerCommand, public IObjectWithSite, private ServerObject {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, kIidUnknown) || IsEqualIID(iid, kIidExplorerCommand))
      *out = static_cast<IExplorerCommand*>(this);
    else if (IsEqualIID(iid, kIidObjectWithSite))
      *out = static_cast<IObjectWithSite*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }
  STDMETHODIMP_(ULONG) Release() override { return DropReference(refCount, this); }

  STDMETHODIMP SetSite(IUnknown* newSite) override {
    // Take the new reference first: the same site may be handed in again.
    if (newSite) newSite->AddRef();
    if (site) site->Release();
    site = newSite;
    return S_OK;
  }
  STDMETHODIMP GetSite(REFIID iid, void** out) override {
    if (!site) {
      if (out) *out = nullptr;
      return E_FAIL;
    }
    return site->QueryInterface(iid, out);
  }

  virtual ~SiteCommand() {
    if (site) site->Release();
  }

 private:
  LONG refCount = 1;
  IUnknown* site = nullptr;
};

class ConvertCommand final : public SiteCommand {
 public:
  // The root command (no row) or a sub-command for one row of the menu table.
  explicit ConvertCommand(const MenuEntry* row = nullptr) : entry(row), isRoot(row == nullptr) {}

  STDMETHODIMP GetTitle(IShellItemArray*, LPWSTR* name) override {
    return Dup(isRoot ? kConvertTitle : entry->title, name);
  }
  STDMETHODIMP GetIcon(IShellItemArray*, LPWSTR* icon) override {
    if (!icon) return E_POINTER;
    *icon = nullptr;
    return Guarded([&] {
      WindowsPlatform platform;
      std::u16string location = MainProgramIcon(platform);
      return location.empty() ? E_NOTIMPL : Dup(location.c_str(), icon);
    });
  }
  STDMETHODIMP GetToolTip(IShellItemArray*, LPWSTR* tip) override { return Dup(kConvertToolTip, tip); }
  STDMETHODIMP GetCanonicalName(GUID* name) override {
    if (!name) return E_POINTER;
    *name = isRoot ? kConvertClsid : GUID{};
    return S_OK;
  }
  STDMETHODIMP GetState(IShellItemArray* items, BOOL, EXPCMDSTATE* state) override {
    if (!state) return E_POINTER;
    if (!isRoot) {
      *state = IsHeader(*entry) ? ECS_DISABLED : ECS_ENABLED;
      return S_OK;
    }
    *state = ECS_HIDDEN;
    return Guarded([&] {
      std::u16string enabled = ReadExplorerSetting(u"ConvertEnabled");
      if (enabled.empty()) enabled = ReadExplorerSetting(u"Enabled");
      if (enabled == u"0") return S_OK;
      selectionModules = SelectionModules(ReadSelection(items, true, false));
      *state = selectionModules.empty() ? ECS_HIDDEN : ECS_ENABLED;
      return S_OK;
    });
  }
  STDMETHODIMP Invoke(IShellItemArray* items, IBindCtx*) override {
    if (isRoot || IsHeader(*entry)) return S_OK;
    return Guarded([&] {
      std::vector<std::u16string> paths;
      CollectItemPaths(items, &paths);
      WindowsPlatform platform;
      return static_cast<HRESULT>(WriteConvertRequestAndLaunch(platform, *entry, paths));
    });
  }
  STDMETHODIMP GetFlags(EXPCMDFLAGS* flags) override {
    if (!flags) return E_POINTER;
    *flags = isRoot ? ECF_HASSUBCOMMANDS : ECF_DEFAULT;
    return S_OK;
  }
  STDMETHODIMP EnumSubCommands(IEnumExplorerCommand** out) override;

 private:
  const MenuEntry* entry;
  bool isRoot;
  // Written by the root's GetState, read by its EnumSubCommands.
  std::u16string selectionModules = u"*";
};

class EnumCommands final : public SingleInterfaceObject<IEnumExplorerCommand, kIidEnumExplorerCommand> {
 public:
  EnumCommands(std::vector<const MenuEntry*>&& rows, std::uint64_t at) : items(std::move(rows)), cursor(at) {}

  STDMETHODIMP Next(ULONG count, IExplorerCommand** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    return EnumNext<IExplorerCommand>(
        items.size(), cursor, count, out, fetched,
        [&](std::size_t i) -> IExplorerCommand* { return new (std::nothrow) ConvertCommand(items[i]); },
        [](IExplorerCommand* command) { command->Release(); });
  }
  STDMETHODIMP Skip(ULONG count) override {
    cursor = std::min<std::uint64_t>(items.size(), cursor + count);
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    cursor = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumExplorerCommand** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guarded([&] {
      std::vector<const MenuEntry*> copy = items;
      EnumCommands* clone = new (std::nothrow) EnumCommands(std::move(copy), cursor);
      if (!clone) return E_OUTOFMEMORY;
      *out = clone;
      return S_OK;
    });
  }

 private:
  std::vector<const MenuEntry*> items;
  std::uint64_t cursor;
};

STDMETHODIMP ConvertCommand::EnumSubCommands(IEnumExplorerCommand** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!isRoot) return E_NOTIMPL;
  return Guarded([&] {
    std::u16string allowed = ReadExplorerSetting(u"ExplorerConvertModules");
    EnumCommands* commands = new (std::nothrow) EnumCommands(SubmenuRows(allowed, selectionModules), 0);
    if (!commands) return E_OUTOFMEMORY;
    *out = commands;
    return S_OK;
  });
}

class CatalogAddCommand final : public SiteCommand {
 public:
  STDMETHODIMP GetTitle(IShellItemArray*, LPWSTR* name) override { return Dup(kCatalogTitle, name); }
  STDMETHODIMP GetIcon(IShellItemArray*, LPWSTR* icon) override {
    if (icon) *icon = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetToolTip(IShellItemArray*, LPWSTR* tip) override { return Dup(kCatalogToolTip, tip); }
  STDMETHODIMP GetCanonicalName(GUID* name) override {
    if (!name) return E_POINTER;
    *name = kCatalogClsid;
    return S_OK;
  }
  STDMETHODIMP GetState(IShellItemArray* items, BOOL, EXPCMDSTATE* state) override {
    if (!state) return E_POINTER;
    *state = ECS_HIDDEN;
    return Guarded([&] {
      if (ReadExplorerSetting(u"CatalogEnabled") != u"1") return S_OK;
      for (const auto& item : ReadSelection(items, false, false))
        if (item.folder) *state = ECS_ENABLED;
      return S_OK;
    });
  }
  STDMETHODIMP Invoke(IShellItemArray* items, IBindCtx*) override {
    if (!items) return S_OK;
    return Guarded([&] {
      std::vector<std::u16string> folders;
      for (auto& item : ReadSelection(items, false, true))
        if (item.folder && !item.path.empty()) folders.push_back(std::move(item.path));
      if (folders.empty()) return S_OK;
      WindowsPlatform platform;
      return static_cast<HRESULT>(WriteCatalogRequestAndLaunch(platform, folders));
    });
  }
  STDMETHODIMP GetFlags(EXPCMDFLAGS* flags) override {
    if (!flags) return E_POINTER;
    *flags = ECF_DEFAULT;
    return S_OK;
  }
  STDMETHODIMP EnumSubCommands(IEnumExplorerCommand** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
};

// Looks `iid` up on a freshly made object and drops the maker's own reference, so that the object
// is gone again when the lookup failed.
template <class Object>
HRESULT HandOut(Object* object, REFIID iid, void** out) {
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// The two factories differ only in the command that they make: ClassFactory makes the root of
// "Convert to", CatalogClassFactory the catalog command.
template <class Command>
class CommandFactory final : public SingleInterfaceObject<IClassFactory, kIidClassFactory> {
 public:
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) {
      if (out) *out = nullptr;
      return CLASS_E_NOAGGREGATION;
    }
    auto* command = new (std::nothrow) Command();
    if (!command) return E_OUTOFMEMORY;
    return HandOut(static_cast<IExplorerCommand*>(command), iid, out);
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      InterlockedIncrement(&ServerLockCount);
    else
      InterlockedDecrement(&ServerLockCount);
    return S_OK;
  }
};
using ClassFactory = CommandFactory<ConvertCommand>;
using CatalogClassFactory = CommandFactory<CatalogAddCommand>;

}  // namespace
}  // namespace vorn::explorer

using namespace vorn::explorer;

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  IClassFactory* factory = nullptr;
  if (IsEqualCLSID(clsid, kConvertClsid))
    factory = new (std::nothrow) ClassFactory();
  else if (IsEqualCLSID(clsid, kCatalogClsid))
    factory = new (std::nothrow) CatalogClassFactory();
  else
    return CLASS_E_CLASSNOTAVAILABLE;
  if (!factory) return E_OUTOFMEMORY;
  return HandOut(factory, iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return ServerLockCount == 0 ? S_OK : S_FALSE; }
