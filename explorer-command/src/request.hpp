// The request file that a picked Explorer command leaves for the main program, and the start of the
// main program with it. The steps are pure code over `RequestPlatform`, whose Windows form lives in
// the command library and whose fakes live in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "menu.hpp"

namespace vorn::explorer {

// Result codes with the values of their Windows namesakes.
using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);

struct UtcTime {
  unsigned year, month, day, hour, minute, second;
};

// The system services the writer needs, one call per step.
class RequestPlatform {
 public:
  virtual ~RequestPlatform() = default;
  // A string value under the library's per-user registry key; empty when absent, of another type or
  // too long.
  virtual std::u16string ReadSetting(const char16_t* name) = 0;
  // The user's local application-data folder; false when it cannot be found.
  virtual bool LocalAppDataFolder(std::u16string& folder) = 0;
  // Creates one folder; the outcome is not reported (an existing folder is the normal case).
  virtual void CreateFolder(const std::u16string& path) = 0;
  // A new GUID in registry form ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}); false when none was made.
  virtual bool NewRequestId(std::u16string& id) = 0;
  virtual UtcTime Now() = 0;
  // UTF-16 to UTF-8 without a terminating NUL; false when the conversion fails.
  virtual bool ToUtf8(const std::u16string& text, std::string& bytes) = 0;
  // Creates a file that must not exist yet, opened for writing without sharing; null on failure.
  virtual void* CreateNewFile(const std::u16string& path) = 0;
  // One write; false on failure. `written` receives the count of bytes written.
  virtual bool Write(void* file, const char* data, std::size_t size, std::size_t& written) = 0;
  virtual void Close(void* file) = 0;
  virtual void Remove(const std::u16string& path) = 0;
  // Starts a program (no owner window, verb "open", shown normally); the outcome is not reported.
  virtual void Start(const std::u16string& program, const std::u16string& parameters,
                     const std::u16string& workingFolder) = 0;
};

inline constexpr char16_t kHandOffSubfolder[] = u"\\VornSuite";
inline constexpr char16_t kHandOffFolder[] = u"\\VornSuite\\explorer-requests";
inline constexpr char16_t kRequestFileFlag[] = u"--vorn-request-file";

// Each `"` becomes `\"` and each `\` becomes `\\`; control characters (never part of a Windows path)
// become \u00XX so that the document stays valid JSON; every other unit is copied.
std::u16string JsonEscape(std::u16string_view text);

// "YYYY-MM-DDThh:mm:ss.000Z".
std::u16string FormatReceivedAt(const UtcTime& t);

std::u16string ComposeConvertRequest(std::u16string_view requestId, const MenuEntry& row,
                                     const std::vector<std::u16string>& paths,
                                     std::u16string_view receivedAt);
std::u16string ComposeCatalogRequest(std::u16string_view requestId,
                                     const std::vector<std::u16string>& paths,
                                     std::u16string_view receivedAt);

// Writes `text` as UTF-8 into a new file. A failed or short write removes the file again.
HResult WriteUtf8File(RequestPlatform& platform, const std::u16string& path, const std::u16string& text);

// Starts `InstallDir\MainExe --vorn-request-file "<path>"` in `InstallDir`; nothing when either
// setting is empty.
void LaunchWithRequestFile(RequestPlatform& platform, const std::u16string& requestPath);

// The icon of the main program (`InstallDir\MainExe,0`), empty when either setting is empty.
std::u16string MainProgramIcon(RequestPlatform& platform);

// A format of "Convert to" was picked for the items with these file-system paths. No paths: S_OK
// and nothing happens.
HResult WriteConvertRequestAndLaunch(RequestPlatform& platform, const MenuEntry& row,
                                     const std::vector<std::u16string>& paths);
// "Add folder to Vorn Catalog" was picked for these folders (never an empty list).
HResult WriteCatalogRequestAndLaunch(RequestPlatform& platform, const std::vector<std::u16string>& paths);

// One `Next` of an enumerator over `itemCount` rows: hands out up to `count` new objects made by
// `make(index)` (null when out of memory) into `out`. When an object cannot be made, every object
// made by this call is dropped again, every place of `out` is null, the cursor stays where it was,
// `fetched` is 0 and the answer is E_OUTOFMEMORY. Else S_OK when `count` objects were handed out,
// S_FALSE when fewer.
template <class Object, class Make, class Drop>
HResult EnumNext(std::size_t itemCount, std::uint64_t& cursor, unsigned long count, Object** out,
                 unsigned long* fetched, Make make, Drop drop) {
  unsigned long given = 0;
  std::uint64_t at = cursor;
  while (given < count && at < itemCount) {
    Object* object = make(static_cast<std::size_t>(at));
    if (!object) {
      for (unsigned long i = 0; i < given; ++i) {
        drop(out[i]);
        out[i] = nullptr;
      }
      out[given] = nullptr;
      if (fetched) *fetched = 0;
      return kOutOfMemory;
    }
    out[given++] = object;
    ++at;
  }
  cursor = at;
  if (fetched) *fetched = given;
  return given == count ? kOk : kFalse;
}

}  // namespace vorn::explorer
