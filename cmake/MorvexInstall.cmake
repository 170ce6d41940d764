# Install rules of morvex.
#
#   <prefix>/lib/libmorvex.so.1.0.0, libmorvex.so.1, libmorvex.so
#   <prefix>/lib/morvex/pcsclite/libpcsclite.so.1 -> ../../libmorvex.so.1
#   <prefix>/lib/morvex/hidsim/libhidapi-hidraw.so.0   (the simulator's hidapi)
#   <prefix>/include/morvex/winscard.h
#   <prefix>/lib/pkgconfig/morvex.pc
#   <prefix>/bin/morvex-conf, morvex-log, morvex-run, morvex-sim
#   <prefix>/lib/udev/rules.d/70-morvex.rules   (MORVEX_UDEV_RULES_DIR)
#   <prefix>/lib/udev/rules.d/75-morvex-records.rules and
#   <prefix>/libexec/morvex/morvex-devrecord, which those rules run as root
#        to make each device's record in /run/morvex/dev
#   <prefix>/share/man/man1/morvex-*.1.gz          (cmake/MorvexManPages.cmake)
#   <prefix>/share/man/man5/morvex.conf.5.gz, man7/morvex.7.gz
#   <prefix>/lib/libpcsclite.so.1   only with MORVEX_INSTALL_SYSTEM_SWITCH (the
#        morvex-pcsclite package, which first moves pcsc-lite's library aside)
#   <prefix>/share/doc/morvex/                     README, docs, copyright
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
include(${CMAKE_CURRENT_LIST_DIR}/MorvexManPages.cmake)

set(MORVEX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules go (relative paths are under the install prefix; udev reads /etc/udev/rules.d and /usr/lib/udev/rules.d)")
set(MORVEX_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Where the tmpfiles.d entry goes (relative paths are under the install prefix; systemd reads /usr/lib/tmpfiles.d)")
set(MORVEX_INSTALL_HIDSIM ON CACHE BOOL
    "Install the simulator and its hidapi substitute (lib/morvex/hidsim)")
option(MORVEX_INSTALL_SYSTEM_SWITCH
    "Install lib/libpcsclite.so.1 that loads libmorvex.so.1 (the morvex-pcsclite package, which moves pcsc-lite's aside first; never for a plain install over a system's pcsc-lite)"
    OFF)

# The system-wide switch's libpcsclite.so.1: pcsc-lite's soname, no symbols
# of its own, libmorvex.so.1 as its one dependency. Built in every tree (in
# lib/system/, away from the private link folder lib/pcsclite/).
add_library(morvex-pcsclite-forward SHARED ${CMAKE_CURRENT_LIST_DIR}/../packaging/system-switch/libpcsclite_forward.c)
target_link_libraries(morvex-pcsclite-forward PRIVATE morvex mvx_options)
target_link_options(morvex-pcsclite-forward PRIVATE -Wl,--no-as-needed)
set_target_properties(morvex-pcsclite-forward PROPERTIES
  OUTPUT_NAME pcsclite SOVERSION 1
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/system)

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
  # Each install writes its own copy, so installs that run at once (a
  # package being made beside a `cmake --install`) do not mix prefixes.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/morvex.pc.in ${stage}/morvex.pc.in @ONLY)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  else()
    set(pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  endif()
  install(CODE "
    set(MORVEX_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(RANDOM LENGTH 12 mvx_pc_tag)
    set(mvx_pc_dir \"${stage}/pc-\${mvx_pc_tag}\")
    configure_file(\"${stage}/morvex.pc.in\" \"\${mvx_pc_dir}/morvex.pc\" @ONLY)
    file(INSTALL DESTINATION \"${pc_dest}\" TYPE FILE FILES \"\${mvx_pc_dir}/morvex.pc\")
    file(REMOVE_RECURSE \"\${mvx_pc_dir}\")
  " COMPONENT dev)

  if(MORVEX_INSTALL_SYSTEM_SWITCH)
    install(TARGETS morvex-pcsclite-forward
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT switch NAMELINK_SKIP)
  endif()

  # The tools.
  foreach(tool morvex-conf morvex-log morvex-run)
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

  # The devices' records: root's set-up and the rules that run it after
  # logind's uaccess builtin. The rules name the tool where the configured
  # prefix puts it.
  if(TARGET morvex-devrecord)
    install(TARGETS morvex-devrecord RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/morvex COMPONENT runtime)
    set(MORVEX_DEVRECORD ${CMAKE_INSTALL_FULL_LIBEXECDIR}/morvex/morvex-devrecord)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/75-morvex-records.rules.in
      ${CMAKE_BINARY_DIR}/packaging/75-morvex-records.rules @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/75-morvex-records.rules
      DESTINATION ${MORVEX_UDEV_RULES_DIR} COMPONENT runtime)
  endif()

  # The documents, and the licence under the name Debian looks for.
  file(GLOB docs ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.svg)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)

  # The changelog, compressed as Debian keeps it; its newest entry must be
  # the version being built.
  set(changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
  file(STRINGS ${changelog} top LIMIT_COUNT 1)
  if(NOT top MATCHES "^morvex \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/changelog has no entry for ${PROJECT_VERSION} at its top: ${top}")
  endif()
  if(MORVEX_GZIP)
    add_custom_command(OUTPUT ${stage}/changelog.gz
      COMMAND ${MORVEX_GZIP} -9nc ${changelog} > ${stage}/changelog.gz
      DEPENDS ${changelog}
      COMMENT "Compressing the changelog")
    add_custom_target(morvex-changelog ALL DEPENDS ${stage}/changelog.gz)
    install(FILES ${stage}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  else()
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  endif()
  # The machine-wide lock's folder and file, made by root at boot.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/morvex-tmpfiles.conf
    DESTINATION ${MORVEX_TMPFILES_DIR} RENAME morvex.conf COMPONENT runtime)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _mvx_install_rules)
