# Install rules of morvex.
#
#   <prefix>/lib/libmorvex.so.1.0.0, libmorvex.so.1, libmorvex.so
#   <prefix>/lib/morvex/pcsclite/libpcsclite.so.1 -> ../../libmorvex.so.1
#   <prefix>/lib/morvex/hidsim/libhidapi-hidraw.so.0   (the simulator's hidapi)
#   <prefix>/include/morvex/winscard.h
#   <prefix>/lib/pkgconfig/morvex.pc
#   <prefix>/bin/morvex-conf, morvex-log, morvex-sim
#   <prefix>/lib/udev/rules.d/70-morvex.rules   (MORVEX_UDEV_RULES_DIR)
#   <prefix>/lib/tmpfiles.d/morvex.conf         (MORVEX_TMPFILES_DIR): the
#        root-owned folder /run/morvex with the machine-wide lock file, made
#        at boot
#
# The link for programs that load libpcsclite.so.1 lies in a folder of its
# own, so it never takes the place of the system's pcsc-lite: a program is
# pointed at morvex with LD_LIBRARY_PATH=<prefix>/lib/morvex/pcsclite.
#
# The udev rules are written at build time by morvex-conf from the built-in
# device lists the library itself uses, so the two cannot drift apart.
#
# Include this file once from the top-level CMakeLists.txt (anywhere: the
# rules are added at the end of the top directory, when every target
# exists), or give it as -DCMAKE_PROJECT_INCLUDE=.../MorvexInstall.cmake.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(MORVEX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules go (relative paths are under the install prefix; udev reads /etc/udev/rules.d and /usr/lib/udev/rules.d)")
set(MORVEX_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Where the tmpfiles.d entry goes (relative paths are under the install prefix; systemd reads /usr/lib/tmpfiles.d)")
set(MORVEX_INSTALL_HIDSIM ON CACHE BOOL
    "Install the simulator and its hidapi substitute (lib/morvex/hidsim)")

function(_mvx_install_rules)
  set(stage ${CMAKE_BINARY_DIR}/install-stage)
  file(MAKE_DIRECTORY ${stage})

  # The library, its soname link and the development link for -lmorvex.
  install(TARGETS morvex
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)

  # libpcsclite.so.1 in its own folder, as a relative link.
  file(CREATE_LINK ../../libmorvex.so.1 ${stage}/libpcsclite.so.1 SYMBOLIC)
  install(FILES ${stage}/libpcsclite.so.1
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/morvex/pcsclite COMPONENT runtime)

  install(FILES ${CMAKE_SOURCE_DIR}/include/morvex/winscard.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvex COMPONENT dev)

  # pkg-config file; the prefix is the one given at install time, so
  # `cmake --install --prefix DIR` gives a working morvex.pc in DIR.
  set(MORVEX_PC_PREFIX "@MORVEX_PC_INSTALL_PREFIX@")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(MORVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(MORVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(MORVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(MORVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/morvex.pc.in ${stage}/morvex.pc.in @ONLY)
  install(CODE "
    set(MORVEX_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${stage}/morvex.pc.in\" \"${stage}/morvex.pc\" @ONLY)
  " COMPONENT dev)
  install(FILES ${stage}/morvex.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  # The tools.
  foreach(tool morvex-conf morvex-log)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    endif()
  endforeach()
  if(MORVEX_INSTALL_HIDSIM AND TARGET morvex-sim AND TARGET hidsim)
    install(TARGETS morvex-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
    install(TARGETS hidsim
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/morvex/hidsim COMPONENT sim NAMELINK_SKIP)
  endif()

  # udev rules generated from the library's built-in device lists.
  set(rules ${CMAKE_BINARY_DIR}/packaging/70-morvex.rules)
  add_custom_command(OUTPUT ${rules}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND $<TARGET_FILE:morvex-conf> udev-rules --builtin -o ${rules}
    DEPENDS morvex-conf
    COMMENT "Writing the udev rules of the built-in device lists"
    VERBATIM)
  add_custom_target(morvex-udev-rules ALL DEPENDS ${rules})
  install(FILES ${rules} DESTINATION ${MORVEX_UDEV_RULES_DIR} COMPONENT runtime)

  # The machine-wide lock's folder and file, made by root at boot.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/morvex-tmpfiles.conf
    DESTINATION ${MORVEX_TMPFILES_DIR} RENAME morvex.conf COMPONENT runtime)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _mvx_install_rules)
