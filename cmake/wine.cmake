# Running the Windows build's programs under Wine: a Wine prefix of the build's
# own, made with `wineboot -i` as part of the build, and its wineserver kept
# running for the test suite by a CTest fixture that starts it first and stops
# it (by its prefix, never by name) after the last test. A test program that
# writes the registry gets a prefix of its own, copied from that one, so that
# the programs' registries (one per prefix) do not make them wait for each other.
setupmender_find_program(WINE wine wine)
setupmender_find_program(WINESERVER wineserver wine)
setupmender_find_program(WINEBOOT wineboot wine)
setupmender_find_program(SH sh dash)

set(SETUPMENDER_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_env WINEPREFIX=${SETUPMENDER_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
# Programs run through cmake/wine_run.sh, which runs Wine with address
# randomisation off and starts a program again when Wine failed to start it at
# all.
set(wine_run ${SH} ${CMAKE_SOURCE_DIR}/cmake/wine_run.sh ${WINE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${wine_env} ${wine_run})

# A path of the build host as the Windows programs under Wine see it: drive Z:
# is the host's root.
function(to_wine_path out path)
  string(REPLACE "/" "\\\\" native "${path}")
  set(${out} "Z:${native}" PARENT_SCOPE)
endfunction()

# A test program's time limit under Wine, in seconds: its fixtures (installers,
# signed files) are made on the Linux host and every program start goes
# through Wine, so it gets more time than on Linux.
set(SETUPMENDER_WINE_TEST_TIMEOUT 900 CACHE STRING "Time limit of one test under Wine, in seconds")

# The Linux build of the same tree, which the cross-build checks and the
# end-to-end install compare with or take the release side from
# (scripts/build.sh makes build/bin; CI builds it before this suite).
set(SETUPMENDER_LINUX_TOOL_DIR "${CMAKE_SOURCE_DIR}/build/bin" CACHE PATH
    "Tool folder of the Linux build the Windows tests compare with")

set_property(GLOBAL PROPERTY SETUPMENDER_WINE_PREFIXES ${SETUPMENDER_WINE_PREFIX})

# Gives test program `target` a Wine prefix of its own, a copy of the build's
# prefix (made by setupmender_wine_prefixes), and runs the program's tests there.
function(setupmender_own_wine_prefix target)
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefixes/${target})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;WINEPREFIX=${prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${wine_run}")
  set_property(GLOBAL APPEND PROPERTY SETUPMENDER_WINE_PREFIXES ${prefix})
  add_dependencies(${target} wine_prefix)
endfunction()

# The target `wine_prefix`: the build's Wine prefix, made with `wineboot -i`,
# and the test programs' own copies of it (hard links for the system files,
# which Wine never writes; real copies of the registry files, which it does).
# One rule makes them all, in this folder, so that every generator knows how
# to make each of them (Unix Makefiles cannot follow a file made by a rule of
# another folder); called once all test programs are known. Like the tests,
# wineboot runs with address randomisation off (wine_run.sh says why).
function(setupmender_wine_prefixes)
  get_property(prefixes GLOBAL PROPERTY SETUPMENDER_WINE_PREFIXES)
  set(outputs "")
  set(copies "")
  foreach(prefix ${prefixes})
    list(APPEND outputs ${prefix}/system.reg)
    if(NOT prefix STREQUAL SETUPMENDER_WINE_PREFIX)
      list(APPEND copies COMMAND ${SH} ${CMAKE_SOURCE_DIR}/cmake/wine_prefix_copy.sh
                                 ${SETUPMENDER_WINE_PREFIX} ${prefix})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${SH} ${CMAKE_SOURCE_DIR}/cmake/no_aslr.sh ${WINEBOOT} -i
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINESERVER} -w
    ${copies}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/wine_prefix_copy.sh
    COMMENT "Making the Wine prefixes the tests run in"
    VERBATIM)
  add_custom_target(wine_prefix ALL DEPENDS ${outputs})
endfunction()

# The fixture tests that start and stop the wineservers of every prefix the
# tests use; called once all test programs are known.
function(setupmender_wine_server_tests)
  if(NOT SETUPMENDER_TESTS)
    return()
  endif()
  get_property(prefixes GLOBAL PROPERTY SETUPMENDER_WINE_PREFIXES)
  set(wine_server ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
                  ${SH} ${CMAKE_SOURCE_DIR}/cmake/wine_server.sh)
  add_test(NAME wine_server_start COMMAND ${wine_server} start ${prefixes})
  add_test(NAME wine_server_stop COMMAND ${wine_server} stop ${prefixes})
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 300)
endfunction()

