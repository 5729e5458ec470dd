// Following the links of a path on Windows, which the system does in opening the file.
#include <windows.h>

#include "c/file_system.h"
#include "c/platform.h"
#include "c/platform_parts.h"
#include "c/string.h"

// The system follows the links in opening the file, and names what it opened.
const char* follow_links(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE file = open_handle(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) return path;
  char final_path[MAX_PATH * 4];
  DWORD length = GetFinalPathNameByHandleA(file, final_path, sizeof final_path, 0);
  CloseHandle(file);
  return length > 0 && length < sizeof final_path ? join_texts({{final_path, length}}) : path;
}
