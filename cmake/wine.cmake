# Running the Windows build's programs under Wine: a Wine prefix of the build's
# own, made with `wineboot -i` as part of the build, and its wineserver kept
# running for the test suite by a CTest fixture that starts it first and stops
# it (by its prefix, never by name) after the last test.
find_program(WINE wine REQUIRED)
find_program(WINESERVER wineserver REQUIRED)
find_program(WINEBOOT wineboot REQUIRED)

set(SETUPMENDER_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_env WINEPREFIX=${SETUPMENDER_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${wine_env} ${WINE})

# A path of the build host as the Windows programs under Wine see it: drive Z:
# is the host's root.
function(to_wine_path out path)
  string(REPLACE "/" "\\\\" native "${path}")
  set(${out} "Z:${native}" PARENT_SCOPE)
endfunction()

add_custom_command(
  OUTPUT ${SETUPMENDER_WINE_PREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINEBOOT} -i
  COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINESERVER} -w
  COMMENT "Making the Wine prefix the tests run in"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${SETUPMENDER_WINE_PREFIX}/system.reg)

# A test program's time limit under Wine, in seconds: its fixtures (installers,
# signed files) are made on the Linux host and every program start goes
# through Wine, so it gets more time than on Linux.
set(SETUPMENDER_WINE_TEST_TIMEOUT 900 CACHE STRING "Time limit of one test under Wine, in seconds")

# The Linux build of the same tree, which the cross-build checks and the
# end-to-end install compare with or take the release side from
# (scripts/build.sh makes build/bin; CI builds it before this suite).
set(SETUPMENDER_LINUX_TOOL_DIR "${CMAKE_SOURCE_DIR}/build/bin" CACHE PATH
    "Tool folder of the Linux build the Windows tests compare with")

if(SETUPMENDER_TESTS)
  find_program(SH sh REQUIRED)
  set(wine_server ${CMAKE_COMMAND} -E env ${wine_env} ${SH} ${CMAKE_SOURCE_DIR}/cmake/wine_server.sh)
  add_test(NAME wine_server_start COMMAND ${wine_server} start)
  add_test(NAME wine_server_stop COMMAND ${wine_server} stop)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
endif()
