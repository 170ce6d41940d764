# Man pages of the tools, written at build time by help2man from each tool's
# own --help and --version, and installed under share/man/man1. Without
# help2man (Debian: help2man) the build goes on without them. The pages of
# the configuration file (morvex.conf(5)) and of the library (morvex(7))
# are written by hand in packaging/man/ and installed in every build.
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(MORVEX_HELP2MAN help2man)
find_program(MORVEX_GZIP gzip)

# Tool target and the one line of its NAME section.
set(_mvx_man_pages
  "morvex-conf|sign, check and show morvex configuration files, write udev rules"
  "morvex-log|print the text of morvex's encrypted diagnostic log files"
  "morvex-sim|simulate the USB HID devices morvex drives"
  "morvex-run|run an unchanged PC/SC program on morvex")

# packaging/man/PAGE.N, compressed like the tools' pages, into manN.
function(_mvx_static_man_pages)
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(pages)
  foreach(entry "morvex.conf.5|runtime" "morvex.7|dev")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 page)
    list(GET parts 1 component)
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
    set(src ${CMAKE_SOURCE_DIR}/packaging/man/${page})
    if(MORVEX_GZIP)
      set(out ${dir}/${page}.gz)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${MORVEX_GZIP} -9nc ${src} > ${out}
        DEPENDS ${src}
        COMMENT "Compressing the man page ${page}")
    else()
      set(out ${dir}/${page})
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}
        DEPENDS ${src})
    endif()
    list(APPEND pages ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(morvex-static-man-pages ALL DEPENDS ${pages})
endfunction()

function(_mvx_man_rules)
  _mvx_static_man_pages()
  if(NOT MORVEX_HELP2MAN)
    message(STATUS "help2man not found: the man pages are not built (Debian package help2man)")
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(pages)
  foreach(entry IN LISTS _mvx_man_pages)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} tool)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 name)
    if(NOT TARGET ${tool})
      continue()
    endif()
    if(MORVEX_GZIP)
      set(page ${dir}/${tool}.1.gz)
    else()
      set(page ${dir}/${tool}.1)
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${MORVEX_HELP2MAN} -DGZIP=${MORVEX_GZIP}
              -DTOOL=$<TARGET_FILE:${tool}> -DNAME=${name} -DVERSION=${PROJECT_VERSION}
              -DOUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/MorvexHelp2Man.cmake
      DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/cmake/MorvexHelp2Man.cmake
      COMMENT "Writing the man page of ${tool}"
      VERBATIM)
    list(APPEND pages ${page})
    if(tool STREQUAL "morvex-sim")
      set(component sim)
    else()
      set(component runtime)
    endif()
    if(tool STREQUAL "morvex-sim" AND NOT MORVEX_INSTALL_HIDSIM)
      continue()
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(morvex-man-pages ALL DEPENDS ${pages})
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _mvx_man_rules)
