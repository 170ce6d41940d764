# Writes one man page with help2man from a tool's own --help and --version.
#   cmake -DHELP2MAN=... -DGZIP=... -DTOOL=... -DNAME=... -DVERSION=...
#         -DOUT=page.1[.gz] -P MorvexHelp2Man.cmake
# A tool whose --version prints nothing useful gets the project's version.
# With GZIP the page is compressed (-9n: no name, no time stamp), as Debian
# wants man pages.
foreach(var HELP2MAN TOOL NAME VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MorvexHelp2Man.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(tool_name "${TOOL}" NAME)
set(args --no-info --section=1 "--name=${NAME}" "--source=morvex ${VERSION}" "--manual=morvex manual")
execute_process(COMMAND "${TOOL}" --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${VERSION}")
  list(APPEND args "--version-string=${tool_name} (morvex) ${VERSION}")
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUT}")
execute_process(COMMAND "${HELP2MAN}" ${args} --output=${page} "${TOOL}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${TOOL}: ${err}")
endif()
if(NOT page STREQUAL OUT)
  execute_process(COMMAND "${GZIP}" -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}")
  endif()
endif()
