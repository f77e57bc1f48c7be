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

if(SETUPMENDER_TESTS)
  add_test(NAME wine_server_start COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINESERVER} -p)
  add_test(NAME wine_server_stop COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINESERVER} -k)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
