# The language, the warnings and the code generation that every target shares.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
set(CMAKE_CXX_FLAGS_RELEASE -O2)

include_directories(${PROJECT_SOURCE_DIR}/src)
add_compile_options(-Wall -Wextra -Werror)

# Errors travel by longjmp, which a fortified C library slows down with checks of its own. Records
# are read through OmObject* and through their trailing arrays.
add_compile_options(-U_FORTIFY_SOURCE -fno-strict-aliasing)

if(CMAKE_CXX_COMPILER_ID STREQUAL GNU)
  # Frames are a few words long; copying them with vector code or memcpy is slower than a loop.
  add_compile_options(-fno-tree-vectorize -fno-tree-loop-distribute-patterns)
endif()

if(NOT WIN32)
  # At a fixed address, the booleans, the empty list and the flags of the function slots are
  # operands of the instructions that test them.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# The same code as the optimised program, with the assertions of c/assertion.h.
if(VESK_DEBUG)
  set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1")
  add_compile_definitions(VESK_DEBUG)
endif()

if(VESK_SANITIZE)
  set(VESK_PROCESS_HEAP ON)
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -g1")
  add_compile_definitions(VESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VESK_FUZZ)
  # Only coverage: tracing comparisons too would mostly record tests of tags.
  add_compile_options(-fsanitize-coverage=inline-8bit-counters,pc-table)
endif()
