# The target vesk-kernel: the Omnel files, turned into C++ by the generator and compiled.

set(VESK_GENERATOR "" CACHE FILEPATH "A generator that runs on this machine, for a cross build")
if(VESK_GENERATOR)
  set(generator ${VESK_GENERATOR})
else()
  add_executable(vesk-generator
    src/generator/analysis.cpp src/generator/emission.cpp src/generator/main.cpp
    src/generator/planning.cpp)
  target_link_libraries(vesk-generator PRIVATE vesk-runtime)
  set(generator vesk-generator)
endif()

set(binding_table ${PROJECT_SOURCE_DIR}/src/generator/binding_table.txt)
file(GLOB omnel_files ${PROJECT_SOURCE_DIR}/Omnel/*.om)

set(unit_count 8)
set(kernel_directory ${PROJECT_BINARY_DIR}/compiled_kernel)
set(kernel_sources ${kernel_directory}/kernel.h ${kernel_directory}/table.cpp)
foreach(unit RANGE 1 ${unit_count})
  list(APPEND kernel_sources ${kernel_directory}/unit_${unit}.cpp)
endforeach()

add_custom_command(
  OUTPUT ${kernel_sources}
  COMMAND ${generator} ${binding_table} ${kernel_directory} ${unit_count} ${omnel_files}
  DEPENDS ${generator} ${binding_table} ${omnel_files}
  COMMENT "Generating the native kernel"
  VERBATIM)

add_library(vesk-kernel OBJECT ${kernel_sources})

# Patterns leave variables unused, and the top level's loop never returns.
target_compile_options(vesk-kernel PRIVATE
  -Wno-unused-variable -Wno-unused-parameter
  -Wno-infinite-recursion $<$<CXX_COMPILER_ID:GNU>:-Wno-unused-but-set-parameter>)
