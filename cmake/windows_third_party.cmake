# The libraries the Windows build compiles for its target from Debian's source
# packages (unpacked by scripts/win-sources.sh), and GoogleTest from Debian's
# /usr/src/googletest. Each gets the target name its Linux counterpart has, so
# the modules link the same names on both builds. Third-party code is built
# without the project's warning flags.
set(SETUPMENDER_WIN_SOURCES "${CMAKE_BINARY_DIR}/third_party" CACHE PATH
    "Folder holding the unpacked sources of the Windows build's libraries")
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/win-sources.sh ${SETUPMENDER_WIN_SOURCES}
                RESULT_VARIABLE sources_result)
if(NOT sources_result EQUAL 0)
  message(FATAL_ERROR "The Windows build's library sources could not be unpacked")
endif()
set(tp ${SETUPMENDER_WIN_SOURCES})

function(third_party_library name)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_compile_options(${name} PRIVATE -w)
  target_include_directories(${name} SYSTEM PUBLIC ${L_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${L_DEFINES})
endfunction()

# zstd: the library proper, single-threaded, without the x86-64 assembly (its
# ELF-only syntax does not assemble for PE).
set(zstd_dir ${tp}/libzstd-1.5.4+dfsg2/lib)
file(GLOB zstd_sources ${zstd_dir}/common/*.c ${zstd_dir}/compress/*.c ${zstd_dir}/decompress/*.c)
third_party_library(zstd_static SOURCES ${zstd_sources} INCLUDES ${zstd_dir})
target_compile_definitions(zstd_static PUBLIC ZSTD_DISABLE_ASM)
add_library(PkgConfig::ZSTD ALIAS zstd_static)

# libdivsufsort, as 32-bit (divsufsort) and 64-bit (divsufsort64) index builds;
# its public headers are generated from the package's templates.
set(dss_dir ${tp}/libdivsufsort-2.0.1)
set(dss_gen ${CMAKE_BINARY_DIR}/third_party_include/divsufsort)
set(INCFILE "#include <inttypes.h>")
set(DIVSUFSORT_IMPORT "")
set(DIVSUFSORT_EXPORT "")
set(SAUCHAR_TYPE "uint8_t")
set(SAINT32_TYPE "int32_t")
set(SAINT_PRId "PRId32")
foreach(bits "" "64")
  set(W64BIT "${bits}")
  if(bits STREQUAL "64")
    set(SAINDEX_TYPE "int64_t")
    set(SAINDEX_PRId "PRId64")
  else()
    set(SAINDEX_TYPE "int32_t")
    set(SAINDEX_PRId "PRId32")
  endif()
  configure_file(${dss_dir}/include/divsufsort.h.cmake ${dss_gen}/divsufsort${bits}.h @ONLY)
endforeach()
file(WRITE ${dss_gen}/config.h
  "#define HAVE_INTTYPES_H 1\n#define HAVE_STDDEF_H 1\n#define HAVE_STDINT_H 1\n"
  "#define HAVE_STDLIB_H 1\n#define HAVE_STRING_H 1\n#define HAVE_MEMORY_H 1\n"
  "#define HAVE_SYS_TYPES_H 1\n#define INLINE inline\n#define PROJECT_VERSION_FULL \"2.0.1\"\n")
set(dss_sources ${dss_dir}/lib/divsufsort.c ${dss_dir}/lib/sssort.c ${dss_dir}/lib/trsort.c
                ${dss_dir}/lib/utils.c)
third_party_library(divsufsort SOURCES ${dss_sources} INCLUDES ${dss_gen} ${dss_dir}/include
                    DEFINES HAVE_CONFIG_H=1)
third_party_library(divsufsort64 SOURCES ${dss_sources} INCLUDES ${dss_gen} ${dss_dir}/include
                    DEFINES HAVE_CONFIG_H=1 BUILD_DIVSUFSORT64)
set(DIVSUFSORT_LIBRARY divsufsort)
set(DIVSUFSORT64_LIBRARY divsufsort64)

# zlib (the differ's deflate for NSIS installers): the library without gz* files.
set(zlib_dir ${tp}/zlib-1.2.13.dfsg)
third_party_library(zlib_static
  SOURCES ${zlib_dir}/adler32.c ${zlib_dir}/compress.c ${zlib_dir}/crc32.c ${zlib_dir}/deflate.c
          ${zlib_dir}/infback.c ${zlib_dir}/inffast.c ${zlib_dir}/inflate.c ${zlib_dir}/inftrees.c
          ${zlib_dir}/trees.c ${zlib_dir}/uncompr.c ${zlib_dir}/zutil.c
  INCLUDES ${zlib_dir})
add_library(ZLIB::ZLIB ALIAS zlib_static)

# libbz2 (the differ's bzip2 for NSIS installers).
set(bz2_dir ${tp}/bzip2-1.0.8)
third_party_library(bz2_static
  SOURCES ${bz2_dir}/blocksort.c ${bz2_dir}/huffman.c ${bz2_dir}/crctable.c ${bz2_dir}/randtable.c
          ${bz2_dir}/compress.c ${bz2_dir}/decompress.c ${bz2_dir}/bzlib.c
  INCLUDES ${bz2_dir})
add_library(BZip2::BZip2 ALIAS bz2_static)

# jsoncpp.
set(json_dir ${tp}/libjsoncpp-1.9.5)
third_party_library(jsoncpp_static
  SOURCES ${json_dir}/src/lib_json/json_reader.cpp ${json_dir}/src/lib_json/json_value.cpp
          ${json_dir}/src/lib_json/json_writer.cpp
  INCLUDES ${json_dir}/include)
target_include_directories(jsoncpp_static PRIVATE ${json_dir}/src/lib_json)
add_library(PkgConfig::JSONCPP ALIAS jsoncpp_static)

# GoogleTest and GoogleMock.
if(SETUPMENDER_TESTS)
  set(gt_dir /usr/src/googletest/googletest)
  set(gm_dir /usr/src/googletest/googlemock)
  third_party_library(gtest SOURCES ${gt_dir}/src/gtest-all.cc INCLUDES ${gt_dir}/include)
  target_include_directories(gtest PRIVATE ${gt_dir})
  target_link_libraries(gtest PUBLIC Threads::Threads)
  third_party_library(gtest_main SOURCES ${gt_dir}/src/gtest_main.cc INCLUDES ${gt_dir}/include)
  target_link_libraries(gtest_main PUBLIC gtest)
  third_party_library(gmock SOURCES ${gm_dir}/src/gmock-all.cc INCLUDES ${gm_dir}/include)
  target_include_directories(gmock PRIVATE ${gm_dir})
  target_link_libraries(gmock PUBLIC gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
endif()
