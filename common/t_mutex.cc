/*
 * Holds the part of the locks that is the same on every platform: object names, creation and its
 * messages. Create brings a name to its final form, then has OpenHandle or MakeSection make the
 * platform's object; Lock refuses an object not yet created. A path mutex takes the same route
 * under a name computed from the path's text, so openers using the same text meet at one object.
 */
#include "common/t_mutex.h"

namespace {

constexpr char16_t kLocalPrefix[] = u"Local\\";
constexpr int kLocalPrefixLength = 6;

bool StartsWithLocal(const char16_t* text) {
  // The first mismatch ends the loop, so the terminator of a shorter name is never passed.
  for (int i = 0; i < kLocalPrefixLength; ++i) {
    if (text[i] != kLocalPrefix[i]) return false;
  }
  return true;
}

// Serialises the initialisation of every critical section. A function-local
// static, so it exists before any static object of the library needs it.
std::mutex& CriticalSectionGuard() {
  static std::mutex* guard = new std::mutex;
  return *guard;
}

}  // namespace

// ---- t_mutex ----

void t_mutex::ObjectName(const char16_t* name, char16_t (&out)[kNameSize]) {
  t_str full;
  if (!name) {
    full.Append(u"Local\\Mutex_NoName");
  } else if (!StartsWithLocal(name)) {
    full.Append(kLocalPrefix);
    full.Append(name);
  } else if (StartsWithLocal(name + kLocalPrefixLength)) {
    full.Append(name + kLocalPrefixLength);
  } else {
    full.Append(name);
  }
  // At most 259 units are kept, so names that agree that far denote the same mutex.
  uint32_t n = full.Length() < uint32_t(kNameSize) ? full.Length() : uint32_t(kNameSize - 1);
  for (uint32_t i = 0; i < n; ++i) out[i] = full.Text()[i];
  out[n] = 0;
}

bool t_mutex::Create(t_errorChain& chain, const char16_t* name) {
  // Checked before name_ is written, so an open object keeps its name even if another is asked
  // for.
  if (t_mutex::IsCreated()) return true;
  ObjectName(name, name_);
  // A named mutex is opened when another process has it and made otherwise;
  // one without a name belongs to this process alone.
  uint32_t error = OpenHandle(name != nullptr);
  if (error != 0) {
    chain.AddSystemError(error);
    chain.AddEntry().Format(u"互斥量创建失败：%s", name_);
    return false;
  }
  return true;
}

bool t_mutex::Lock(t_errorChain& chain) {
  if (IsCreated()) return Acquire(chain);
  return chain.Fail(u"t_mutex::Lock 未初始化");
}

// ---- t_path::t_mutex ----

namespace t_path {

bool t_mutex::Create(t_errorChain& chain, const char16_t*) {
  return chain.Fail(u"创建文件对象锁失败：不支持");
}

uint32_t t_mutex::PathKey(const t_str& path) {
  uint32_t key = 0;
  const char16_t* text = path.Text();
  for (uint32_t i = 0; i < path.Length(); ++i) {
    uint32_t c = text[i];
    if (c >= u'a' && c <= u'z') c -= u'a' - u'A';
    // Even positions go to the low half, odd ones to the high half: "a:b" gives 0x41 ^ 0x3A0000 ^
    // 0x42 = 0x003A0003. Different paths can fold to one key and then share a lock.
    key ^= (i % 2 == 0) ? c : c << 16;
  }
  return key;
}

t_str t_mutex::NameForPath(const t_str& path) {
  t_str name;
  name.Format(u"Local\\mutex_file_0x%08X", PathKey(path));
  return name;
}

bool t_mutex::CreateForPath(t_errorChain& chain, const t_str& path) {
  t_str name = NameForPath(path);
  // Calls the base version explicitly, because this class's own Create refuses.
  if (!::t_mutex::Create(chain, name.Text())) {
    chain.AddEntry().Append(u"创建文件对象锁失败");
    return false;
  }
  return true;
}

}  // namespace t_path

// ---- t_criticalSection ----

t_criticalSection::~t_criticalSection() { Close(); }

bool t_criticalSection::Create(t_errorChain& chain, const char16_t* name) {
  if (initialised_) return true;
  std::lock_guard<std::mutex> guard(CriticalSectionGuard());
  // Another thread may have finished the creation while this one waited for the guard.
  if (initialised_) return true;
  if (name) ObjectName(name, name_);
  uint32_t error = MakeSection();
  if (error != 0) return chain.Fail(u"创建CriticalSection失败:%s, %d", name, error);
  // Set last, so a thread that sees true finds a finished section.
  initialised_ = true;
  return true;
}

void t_criticalSection::Close() {
  // Nobody may hold or be using the section at this point.
  if (initialised_) DeleteSection();
  initialised_ = false;
}

bool t_criticalSection::IsCreated() const { return initialised_; }

bool t_criticalSection::Acquire(t_errorChain&) {
  if (initialised_) EnterSection();
  return true;
}

void t_criticalSection::Release() {
  if (initialised_) LeaveSection();
}

// ---- t_csAutoInit ----

t_csAutoInit::t_csAutoInit(const char16_t* name) {
  // A failure is visible afterwards only through IsCreated.
  t_errorChain discarded;
  Create(discarded, name);
}

t_csAutoInit g_checkSignLock(u"Local\\checksign");
