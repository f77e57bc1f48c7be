// A stand-in for a foreign archive library, built twice: without CreateObject,
// and with CreateObject but a module property that announces another object
// layout (an IUnknown with a virtual destructor).
#include <cstdint>
#include <cstring>

extern "C" {

#ifdef FAKE_WITH_CREATE_OBJECT
__attribute__((visibility("default"))) int32_t CreateObject(const void*, const void*,
                                                            void** object) {
  *object = nullptr;
  return static_cast<int32_t>(0x80004002u);
}

__attribute__((visibility("default"))) int32_t GetModuleProp(uint32_t prop_id, void* value) {
  // PROPVARIANT { vt = VT_UI4 (19), ..., ulVal = 1 } for property 0.
  std::memset(value, 0, 16);
  if (prop_id != 0) return 0;
  const uint16_t vt = 19;
  const uint32_t interface_type = 1;
  std::memcpy(value, &vt, sizeof vt);
  std::memcpy(static_cast<char*>(value) + 8, &interface_type, sizeof interface_type);
  return 0;
}

__attribute__((visibility("default"))) void SysFreeString(wchar_t*) {}
#endif

__attribute__((visibility("default"))) int FakeArchiveLibraryMarker() { return 1; }

}  // extern "C"
