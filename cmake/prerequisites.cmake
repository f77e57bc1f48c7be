# What the build needs from the machine, each with the Debian package that
# brings it. A missing one stops the configuration with one line naming that
# package ("setupmender: ... missing: install the Debian package ..."), which
# scripts/build.sh and scripts/build-win.sh show instead of CMake's own report;
# scripts/deps.sh installs them all.

# Stops the configuration: WHAT is missing, PACKAGE brings it.
function(setupmender_missing what package)
  message(NOTICE "setupmender: ${what} is missing: install the Debian package ${package} (scripts/deps.sh installs what the build needs)")
  message(FATAL_ERROR "missing prerequisite: ${what}")
endfunction()

# Sets VAR to the path of program NAME, or stops naming PACKAGE.
function(setupmender_find_program var name package)
  find_program(${var} ${name})
  if(NOT ${var})
    setupmender_missing(${name} ${package})
  endif()
endfunction()
