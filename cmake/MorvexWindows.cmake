# The Windows build (cross-built with mingw-w64, see
# cmake/toolchain-mingw-w64-x86_64.cmake and scripts/build-windows):
#   bin/morvex.dll, bin/winscard.dll   the library (one image, two names)
#   archive/libmorvex.dll.a            its import library
#   bin/hidapi.dll                     hidapi's own Windows backend
#   bin/hidsim/hidapi.dll              the simulator's substitute
#   bin/morvex-conf.exe, morvex-log.exe
# Everything links the C and C++ runtimes statically, so the images need
# only system DLLs (and hidapi.dll).
find_package(Threads REQUIRED)

set(MORVEX_HIDAPI_SOURCE "" CACHE PATH "hidapi's source tree (Debian's source package), for its Windows backend")
if(NOT EXISTS "${MORVEX_HIDAPI_SOURCE}/windows/hid.c")
  message(FATAL_ERROR "MORVEX_HIDAPI_SOURCE must name hidapi's source tree (windows/hid.c); scripts/build-windows fetches it")
endif()

# hidapi.dll from hidapi's own sources, not ours: built as its authors wrote
# it (no -Werror), the C runtime linked in.
add_library(mvx_hidapi SHARED ${MORVEX_HIDAPI_SOURCE}/windows/hid.c)
target_include_directories(mvx_hidapi
  PUBLIC ${MORVEX_HIDAPI_SOURCE}/hidapi ${MORVEX_HIDAPI_SOURCE}
  PRIVATE ${MORVEX_HIDAPI_SOURCE}/windows)
set_target_properties(mvx_hidapi PROPERTIES OUTPUT_NAME hidapi PREFIX "" IMPORT_PREFIX "lib")
target_link_options(mvx_hidapi PRIVATE -static-libgcc)

add_subdirectory(src)

foreach(tool morvex-conf morvex-log)
  add_subdirectory(tools/${tool})
  target_link_options(${tool} PRIVATE -static)
endforeach()

if(EXISTS ${CMAKE_SOURCE_DIR}/sim/windows/CMakeLists.txt)
  add_subdirectory(sim/windows)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  add_subdirectory(tests/windows)
endif()
