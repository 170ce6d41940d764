# Adds fuzz/ to a build of the main tree that does not add it itself:
#   cmake -S . -B build-fuzz -DCMAKE_PROJECT_INCLUDE=$PWD/fuzz/enable.cmake
# fuzz/CMakeLists.txt is included at the end of the top-level directory (so
# the library targets exist; CMake allows no add_subdirectory there); when
# the top-level CMakeLists.txt adds fuzz/ itself this does nothing.
if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
  return()
endif()
function(mvx_fuzz_add_deferred)
  get_property(added GLOBAL PROPERTY MVX_FUZZ_ADDED)
  if(NOT added)
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mvx_fuzz_add_deferred)
