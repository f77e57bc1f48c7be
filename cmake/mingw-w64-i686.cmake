# Cross-compiling the 32-bit (x86) Windows programs with Debian's MinGW-w64
# (POSIX thread model, so std::thread and std::mutex work): the tool folder's
# setupmender.exe, setupmender-admin.exe and courgette.exe, which must start on
# 32-bit Windows. Everything is linked statically, so the tool folder runs on a
# Windows machine with nothing else installed. The programs are large-address
# aware: on 64-bit Windows they get 4 GB of address space instead of 2 GB.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

include(${CMAKE_CURRENT_LIST_DIR}/prerequisites.cmake)
setupmender_find_program(SETUPMENDER_MINGW_CXX i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--large-address-aware")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
