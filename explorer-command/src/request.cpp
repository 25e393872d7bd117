/*
 * Builds a JSON request for the picked files or folders, saves it under a fresh id and starts the
 * main program with the file's path. Both entry points hand a compose callback to
 * WriteRequestAndLaunch, which fixes the order: folders, id, document, file, launch. The launch
 * comes last so that the file is complete and closed before the program gets its path.
 */
#include "request.hpp"

namespace vorn::explorer {

namespace {

// Digits are gathered lowest first and read back in reverse. Value 7 with width 2 leaves n at 1,
// so one zero is padded and "07" results; a value wider than `width` is written in full. The do
// loop gives 0 its one digit.
void AppendDigits(std::u16string& out, unsigned value, int width) {
  char16_t digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value && n < 12);
  for (int i = n; i < width; ++i) out += u'0';
  while (n) out += digits[--n];
}

void AppendPaths(std::u16string& doc, const std::vector<std::u16string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) doc += u',';
    doc += u'"';
    doc += JsonEscape(paths[i]);
    doc += u'"';
  }
}

// `doc` must end just inside the opened "paths" array; this closes the array and then the whole
// object. `receivedAt` goes in unescaped, which suits the digits and punctuation of
// FormatReceivedAt.
std::u16string ComposeTail(std::u16string doc, const std::vector<std::u16string>& paths,
                           std::u16string_view receivedAt) {
  AppendPaths(doc, paths);
  doc += u"],\"receivedAt\":\"";
  doc += receivedAt;
  doc += u"\"}";
  return doc;
}

template <class Compose>
HResult WriteRequestAndLaunch(RequestPlatform& platform, Compose compose) {
  std::u16string folder;
  if (!platform.LocalAppDataFolder(folder)) return kFail;
  // CreateFolder makes one level, so the parent has to come first. Neither outcome is known here;
  // a missing folder shows when the file cannot be created.
  platform.CreateFolder(folder + kHandOffSubfolder);
  folder += kHandOffFolder;
  platform.CreateFolder(folder);
  // Without a fresh id the file name would be that of an earlier request: give up instead.
  std::u16string id;
  if (!platform.NewRequestId(id) || id.empty()) return kFail;
  std::u16string path = folder + u'\\' + id + u".json";
  std::u16string doc = compose(id, FormatReceivedAt(platform.Now()));
  HResult hr = WriteUtf8File(platform, path, doc);
  if (hr != kOk) return hr;
  // The start reports no outcome, so kOk means that the request file was written, not that the
  // program runs.
  LaunchWithRequestFile(platform, path);
  return kOk;
}

}  // namespace

std::u16string JsonEscape(std::u16string_view text) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += u'\\';
      out += c;
    } else if (c < 0x20) {
      out += u"\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string FormatReceivedAt(const UtcTime& t) {
  const struct {
    unsigned value;
    int width;
    char16_t after;
  } parts[] = {{t.year, 4, u'-'},   {t.month, 2, u'-'},  {t.day, 2, u'T'},
               {t.hour, 2, u':'},   {t.minute, 2, u':'}, {t.second, 2, u'.'}};
  std::u16string s;
  for (const auto& part : parts) {
    AppendDigits(s, part.value, part.width);
    s += part.after;
  }
  // UtcTime carries no milliseconds, so the fraction is fixed at 000.
  s += u"000Z";
  return s;
}

std::u16string ComposeConvertRequest(std::u16string_view requestId, const MenuEntry& row,
                                     const std::vector<std::u16string>& paths,
                                     std::u16string_view receivedAt) {
  std::u16string doc = u"{\"version\":1,\"requestId\":\"";
  doc += JsonEscape(requestId);
  doc += u"\",\"action\":\"explorer-convert\",\"module\":\"";
  // The row's texts are copied without escaping, so the table must keep quotes and backslashes out
  // of them.
  doc += row.module;
  doc += u"\",\"output\":{\"kind\":\"";
  doc += row.kind;
  doc += u"\",\"id\":\"";
  doc += row.id;
  doc += u"\"},\"paths\":[";
  return ComposeTail(std::move(doc), paths, receivedAt);
}

std::u16string ComposeCatalogRequest(std::u16string_view requestId,
                                     const std::vector<std::u16string>& paths,
                                     std::u16string_view receivedAt) {
  std::u16string doc = u"{\"version\":1,\"requestId\":\"";
  doc += JsonEscape(requestId);
  doc += u"\",\"action\":\"explorer-catalog-add-folder\",\"paths\":[";
  return ComposeTail(std::move(doc), paths, receivedAt);
}

HResult WriteUtf8File(RequestPlatform& platform, const std::u16string& path, const std::u16string& text) {
  std::string bytes;
  if (text.empty() || !platform.ToUtf8(text, bytes) || bytes.empty()) return kFail;
  void* file = platform.CreateNewFile(path);
  if (!file) return kFail;
  std::size_t written = 0;
  bool ok = platform.Write(file, bytes.data(), bytes.size(), written) && written == bytes.size();
  // The file is open without sharing, so it must be closed before Remove can delete it.
  platform.Close(file);
  // Half a request is worse than none: the main program would refuse it at every start.
  if (!ok) platform.Remove(path);
  return ok ? kOk : kFail;
}

void LaunchWithRequestFile(RequestPlatform& platform, const std::u16string& requestPath) {
  std::u16string installDir = platform.ReadSetting(u"InstallDir");
  std::u16string mainExe = platform.ReadSetting(u"MainExe");
  if (installDir.empty() || mainExe.empty()) return;
  std::u16string parameters = kRequestFileFlag;
  parameters += u" \"";
  parameters += requestPath;
  parameters += u'"';
  platform.Start(installDir + u'\\' + mainExe, parameters, installDir);
}

std::u16string MainProgramIcon(RequestPlatform& platform) {
  std::u16string installDir = platform.ReadSetting(u"InstallDir");
  std::u16string mainExe = platform.ReadSetting(u"MainExe");
  if (installDir.empty() || mainExe.empty()) return {};
  return installDir + u'\\' + mainExe + u",0";
}

HResult WriteConvertRequestAndLaunch(RequestPlatform& platform, const MenuEntry& row,
                                     const std::vector<std::u16string>& paths) {
  if (paths.empty()) return kOk;
  // Capturing by reference holds because the callback runs before WriteRequestAndLaunch returns.
  return WriteRequestAndLaunch(platform, [&](std::u16string_view id, std::u16string_view at) {
    return ComposeConvertRequest(id, row, paths, at);
  });
}

HResult WriteCatalogRequestAndLaunch(RequestPlatform& platform, const std::vector<std::u16string>& paths) {
  return WriteRequestAndLaunch(platform, [&](std::u16string_view id, std::u16string_view at) {
    return ComposeCatalogRequest(id, paths, at);
  });
}

}  // namespace vorn::explorer
