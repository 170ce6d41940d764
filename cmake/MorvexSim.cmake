# mvx_add_sim_test(TARGET [NO_DISCOVER] [DEVICE_RECORDS])
#
# Registers the GoogleTest executable TARGET with CTest so that it runs over
# the simulator: every test gets LD_LIBRARY_PATH=<build>/lib/hidsim (the
# hidapi substitute in place of the real libhidapi-hidraw.so.0) and
# MORVEX_SIM_BIN=<build>/bin/morvex-sim, and TARGET links mvxsim_harness and
# GTest::gtest_main and is built after the daemon and the substitute.
# The tests are discovered one by one (gtest_discover_tests); NO_DISCOVER
# registers the whole executable as one test instead. DEVICE_RECORDS runs
# each test in a mount namespace of its own where the simulator gives its
# devices their records, as on an installed machine
# (tests/support/with_device_records.sh): for tests that count what a device
# receives from the production library, which settles a device that has no
# record before every exchange.
include(GoogleTest)

function(mvx_add_sim_test target)
  cmake_parse_arguments(ARG "NO_DISCOVER;DEVICE_RECORDS" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE mvxsim_harness GTest::gtest_main)
  add_dependencies(${target} morvex-sim hidsim)
  set(env
    "LD_LIBRARY_PATH=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/hidsim"
    "MORVEX_SIM_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/morvex-sim")
  set(wrapper "")
  if(ARG_DEVICE_RECORDS)
    set(wrapper ${CMAKE_SOURCE_DIR}/tests/support/with_device_records.sh)
  endif()
  if(ARG_NO_DISCOVER)
    add_test(NAME ${target} COMMAND ${wrapper} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}")
  else()
    # Discovered tests take a one-value ENVIRONMENT only, so the variables
    # are set by running each test through `cmake -E env`.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${env} ${wrapper})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
