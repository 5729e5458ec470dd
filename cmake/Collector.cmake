# The target vesk-collector: what the memory layer is bound to.

add_library(vesk-collector INTERFACE)

if(VESK_PROCESS_HEAP)
  target_compile_definitions(vesk-collector INTERFACE VESK_PROCESS_HEAP)
  return()
endif()

find_path(GC_INCLUDE_DIR gc/gc.h REQUIRED)
find_library(GC_LIBRARY gc REQUIRED)
target_include_directories(vesk-collector SYSTEM INTERFACE ${GC_INCLUDE_DIR})
target_link_libraries(vesk-collector INTERFACE ${GC_LIBRARY})
if(WIN32)
  target_compile_definitions(vesk-collector INTERFACE GC_NOT_DLL)
else()
  target_compile_definitions(vesk-collector INTERFACE GC_THREADS GC_NO_THREAD_REDIRECTS)
endif()

if(VESK_COLLECT_EVERY)
  target_compile_definitions(vesk-collector INTERFACE VESK_COLLECT_EVERY=${VESK_COLLECT_EVERY})
endif()
