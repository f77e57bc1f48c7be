# Writes OUTPUT, a C++ file defining the NSIS stubs of STUBS_DIR laid end to end
# in name order, as the differ's extra delta base (stub_base.h).
#   cmake -DSTUBS_DIR=... -DOUTPUT=... -P embed_stubs.cmake
file(GLOB stubs LIST_DIRECTORIES false ${STUBS_DIR}/*)
list(SORT stubs)
set(hex "")
set(names "")
foreach(stub ${stubs})
  file(READ ${stub} bytes HEX)
  string(APPEND hex ${bytes})
  get_filename_component(name ${stub} NAME)
  string(APPEND names " ${name}")
endforeach()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT}
  "// Generated from${names}.\n"
  "#include \"tools/differ/stub_base.h\"\n\n"
  "namespace differ {\nnamespace {\nconst uint8_t kStubs[${size}] = {\n${body}};\n}  // namespace\n\n"
  "std::span<const uint8_t> NsisStubBase() { return kStubs; }\n\n}  // namespace differ\n")
