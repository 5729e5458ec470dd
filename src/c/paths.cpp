// The parts of a path that read alike on both systems.
#include <string_view>

#include "c/file_system.h"
#include "c/platform.h"
#include "c/platform_parts.h"
#include "c/string.h"

// A directory's part of a path, up to its last separator, or nothing.
std::string_view get_directory_part(std::string_view path) {
#ifdef _WIN32
  constexpr std::string_view separators = "/\\:";
#else
  constexpr std::string_view separators = "/";
#endif
  std::size_t last = path.find_last_of(separators);
  return last == std::string_view::npos ? std::string_view{} : path.substr(0, last + 1);
}

char* get_path_beside(const char* beside) {
  return const_cast<char*>(join_texts({get_directory_part(beside), ".vesk-XXXXXX"}));
}
