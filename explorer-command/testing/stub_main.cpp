// Stand-in for the main program in the Explorer command tests: appends its own command line, as
// UTF-8 and ended by a line feed, to the file named by VORN_STUB_RECORD, and ends.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t record[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"VORN_STUB_RECORD", record, MAX_PATH)) return 2;
  const wchar_t* line = GetCommandLineW();
  int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return 3;
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size + 1));
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text, size, nullptr, nullptr);
  text[size - 1] = '\n';
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(file);
  return 0;
}
