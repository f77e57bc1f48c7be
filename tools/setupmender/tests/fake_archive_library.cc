// A stand-in for a foreign archive library, built twice: without CreateObject,
// and with CreateObject but a module property that announces another object
// layout (an IUnknown with a virtual destructor). A shared object on Linux, a
// DLL on Windows.
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#define FAKE_EXPORT __declspec(dllexport)
#define FAKE_CALL __stdcall
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#define FAKE_CALL
#endif

extern "C" {

#ifdef FAKE_WITH_CREATE_OBJECT
FAKE_EXPORT int32_t FAKE_CALL CreateObject(const void*, const void*, void** object) {
  *object = nullptr;
  return static_cast<int32_t>(0x80004002u);
}

FAKE_EXPORT int32_t FAKE_CALL GetModuleProp(uint32_t prop_id, void* value) {
  // PROPVARIANT { vt = VT_UI4 (19), ..., ulVal = 1 } for property 0.
  std::memset(value, 0, 16);
  if (prop_id != 0) return 0;
  const uint16_t vt = 19;
  const uint32_t interface_type = 1;
  std::memcpy(value, &vt, sizeof vt);
  std::memcpy(static_cast<char*>(value) + 8, &interface_type, sizeof interface_type);
  return 0;
}

FAKE_EXPORT void FAKE_CALL SysFreeString(wchar_t*) {}
#endif

FAKE_EXPORT int FakeArchiveLibraryMarker() { return 1; }

}  // extern "C"
