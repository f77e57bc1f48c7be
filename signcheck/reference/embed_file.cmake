# Writes a C++ source defining the bytes of INPUT as kReferenceFile and its size
# as kReferenceFileSize (declared in signcheck/reference_file.h).
# usage: cmake -DINPUT=file -DOUTPUT=file.cc -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}.\n"
  "#include \"signcheck/reference_file.h\"\n\n"
  "const unsigned char kReferenceFile[] = {\n${bytes}\n};\n"
  "const size_t kReferenceFileSize = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
