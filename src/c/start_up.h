// Bringing the runtime up. The memory layer has been started before.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "c/om.h"

// Makes the unique objects, the tables, the primitives, the standard streams and the globals.
void initialize();

void initialize_veskrun_home_path(const char* path);
const char* get_veskrun_home_path();
OmObject* create_om_stream_from_home_path(const char* path, OmObject* direction);

// Evaluates every form of a file under the home directory.
OmObject* load_om_file(const char* path);

// In the order in which they are loaded.
inline constexpr const char* kernel_file_paths[] = {
    "Omnel/sys.om",          "Omnel/writer.om",   "Omnel/core.om",   "Omnel/reader.om",
    "Omnel/declarations.om", "Omnel/toplevel.om", "Omnel/macros.om", "Omnel/load.om",
    "Omnel/prolog.om",       "Omnel/sequent.om",  "Omnel/track.om",  "Omnel/t-star.om",
    "Omnel/yacc.om",         "Omnel/types.om",
};

// The functions of the kernel that the kernel itself rebinds in ordinary use: `synonyms` redefines
// this one. Nothing is taken on trust about them but what the kernel says it put there.
inline constexpr std::string_view kernel_redefined_names[] = {"vesk.demod"};

inline bool is_redefined_by_kernel(std::string_view name) {
  return std::ranges::find(kernel_redefined_names, name) != std::end(kernel_redefined_names);
}
