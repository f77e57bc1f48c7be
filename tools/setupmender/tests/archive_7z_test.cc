// The streams and the extract callback handed to the archive library, and the
// library host, against the real library in the tool folder.
#include "tools/setupmender/archive_7z.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/logging.h"
#include "base/md5.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"
#include "tools/setupmender/archive_callback.h"
#include "tools/setupmender/archive_library.h"
#include "tools/setupmender/tests/system_error.h"

namespace archive_7z {
namespace {

using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

std::vector<std::string>* g_log_lines = nullptr;
void CaptureLine(const std::string& line) { g_log_lines->push_back(line); }

class LogCapture {
 public:
  LogCapture() {
    g_log_lines = &lines_;
    previous_ = base::SetLogSinkForTesting(CaptureLine);
  }
  ~LogCapture() {
    base::SetLogSinkForTesting(previous_);
    g_log_lines = nullptr;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  base::LogSink previous_ = nullptr;
};

#ifdef _WIN32
constexpr HRESULT kNegativeSeekResult = static_cast<HRESULT>(0x80070083u);
#else
constexpr HRESULT kNegativeSeekResult = static_cast<HRESULT>(0x80070057u);
#endif

std::string Bytes(const OutMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// ------------------------------------------------------------------- streams

TEST(ArchiveStreams, QueryInterfaceAnswersOnlyUnknownAndOwnInterface) {
  ScopedRef<InMemoryStream> in(new InMemoryStream(nullptr, 0));
  ScopedRef<OutMemoryStream> out(new OutMemoryStream);
  struct Case {
    IUnknown* object;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {in.get(), &IID_IUnknown, S_OK},
      {in.get(), &IID_IInStream, S_OK},
      {in.get(), &IID_ISequentialInStream, E_NOINTERFACE},
      {in.get(), &IID_IOutStream, E_NOINTERFACE},
      {out.get(), &IID_IOutStream, S_OK},
      {out.get(), &IID_ISequentialOutStream, E_NOINTERFACE},
      {out.get(), &IID_IInStream, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.object->QueryInterface(c.iid, &object), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(object, c.object);
      EXPECT_EQ(c.object->Release(), 1u);  // the reference QueryInterface took
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
}

TEST(ArchiveStreams, ReferenceCountStartsAtZeroAndCounts) {
  auto* stream = new OutMemoryStream;
  EXPECT_EQ(stream->AddRef(), 1u);
  EXPECT_EQ(stream->AddRef(), 2u);
  EXPECT_EQ(stream->Release(), 1u);
  EXPECT_EQ(stream->Release(), 0u);  // destroyed; ASan reports a leak otherwise
}

TEST(ArchiveStreams, MemoryReadAndSeek) {
  const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
  ScopedRef<InMemoryStream> s(new InMemoryStream(data, sizeof data));
  char buf[8] = {};
  uint32_t got = 99;
  ASSERT_EQ(s->Read(buf, 3, &got), S_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(s->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "de");

  uint64_t pos = 0;
  EXPECT_EQ(s->Seek(-2, 2, &pos), S_OK);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(s->Seek(1, 1, &pos), S_OK);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(s->Seek(0, 3, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, 1, &pos), S_OK);
  EXPECT_EQ(pos, 4u);  // the invalid origin left the position alone
  // Before the start: refused, position unchanged, no read outside the data.
  EXPECT_NE(s->Seek(-5, 1, &pos), S_OK);
  EXPECT_EQ(s->Seek(0, 1, &pos), S_OK);
  EXPECT_EQ(pos, 4u);
  EXPECT_NE(s->Seek(INT64_MAX, 1, nullptr), S_OK);  // would overflow
}

TEST(ArchiveStreams, MemoryReadAtEndSucceedsWithZeroBytes) {
  // The library's handlers take a successful empty read as the end of the
  // data; a failure there makes the ZIP handler refuse every archive.
  const uint8_t data[] = {1, 2};
  ScopedRef<InMemoryStream> s(new InMemoryStream(data, sizeof data));
  ASSERT_EQ(s->Seek(0, 2, nullptr), S_OK);
  char buf[4];
  uint32_t got = 99;
  EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(s->Seek(100, 0, nullptr), S_OK);  // past the end
  got = 99;
  EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(s->Seek(0, 0, nullptr), S_OK);
  got = 99;
  EXPECT_EQ(s->Read(buf, 0, &got), S_OK);
  EXPECT_EQ(got, 0u);
}

TEST(ArchiveStreams, FileReadAtEndSucceedsWithZeroBytesAndMissingFileFails) {
  TempDir dir;
  WriteFile(dir.Join("f"), "xyz");
  ScopedRef<InFileStream> s(new InFileStream);
  s->file() = base::File(platform::Utf8ToUtf16(dir.Join("f")),
                         base::File::FLAG_OPEN | base::File::FLAG_READ);
  ASSERT_TRUE(s->file().IsValid());
  char buf[8];
  uint32_t got = 0;
  ASSERT_EQ(s->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "xyz");
  got = 99;
  EXPECT_EQ(s->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(got, 0u);
  uint64_t pos = 0;
  EXPECT_EQ(s->Seek(-1, 2, &pos), S_OK);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(s->Seek(0, 3, &pos), STG_E_INVALIDFUNCTION);
  // A negative absolute position fails with the system's code: EINVAL
  // (ERROR_INVALID_PARAMETER) on POSIX, ERROR_NEGATIVE_SEEK on Windows.
  EXPECT_EQ(s->Seek(-10, 0, &pos), kNegativeSeekResult);

  ScopedRef<InFileStream> closed(new InFileStream);
  platform::ClearLastError();
  EXPECT_EQ(closed->Read(buf, 8, &got), E_FAIL);  // no file, last error 0
}

TEST(ArchiveStreams, LastErrorResultFromTheSystemsError) {
  struct {
    int posix_errno;
    uint32_t windows_code;
    HRESULT expected;
  } cases[] = {
      {0, 0, E_FAIL},
      {ENOENT, 2, static_cast<HRESULT>(0x80070002u)},
      {EACCES, 5, static_cast<HRESULT>(0x80070005u)},
  };
  for (const auto& c : cases) {
    archive_7z_testing::SetLastSystemError(c.posix_errno, c.windows_code);
    EXPECT_EQ(LastErrorResult(), c.expected) << c.windows_code;
  }
}

TEST(ArchiveStreams, OutWriteAfterSeekPastEndFillsGapWithZeros) {
  ScopedRef<OutMemoryStream> s(new OutMemoryStream);
  uint32_t done = 0;
  ASSERT_EQ(s->Write("ab", 2, &done), S_OK);
  EXPECT_EQ(done, 2u);
  ASSERT_EQ(s->Seek(3, 2, nullptr), S_OK);
  ASSERT_EQ(s->Write("cd", 2, nullptr), S_OK);
  EXPECT_EQ(Bytes(*s.get()), std::string("ab\0\0\0cd", 7));
  ASSERT_EQ(s->Seek(1, 0, nullptr), S_OK);
  ASSERT_EQ(s->Write("X", 1, nullptr), S_OK);  // overwrite inside
  EXPECT_EQ(Bytes(*s.get()), std::string("aX\0\0\0cd", 7));
  EXPECT_EQ(s->position(), 2);
}

TEST(ArchiveStreams, OutSetSizeKeepsPositionAndRegrowsWithZeros) {
  ScopedRef<OutMemoryStream> s(new OutMemoryStream);
  ASSERT_EQ(s->Write("abcdef", 6, nullptr), S_OK);
  ASSERT_EQ(s->SetSize(2), S_OK);
  EXPECT_EQ(Bytes(*s.get()), "ab");
  EXPECT_EQ(s->position(), 6);
  ASSERT_EQ(s->Write("Z", 1, nullptr), S_OK);
  EXPECT_EQ(Bytes(*s.get()), std::string("ab\0\0\0\0Z", 7));
  ASSERT_EQ(s->SetSize(9), S_OK);
  EXPECT_EQ(Bytes(*s.get()), std::string("ab\0\0\0\0Z\0\0", 9));
  s->Reset();
  EXPECT_EQ(s->size(), 0u);
  EXPECT_EQ(s->position(), 0);
}

TEST(ArchiveStreams, OutRefusesToGrowPastFourGigabytes) {
  ScopedRef<OutMemoryStream> s(new OutMemoryStream);
  ASSERT_EQ(s->Seek(0xFFFFFFFFll, 0, nullptr), S_OK);
  EXPECT_NE(s->Write("ab", 2, nullptr), S_OK);
  EXPECT_EQ(s->size(), 0u);
}

// ----------------------------------------------------------- extract callback

// Strings the fake handler hands out, freed by the matching release.
int g_live_strings = 0;
BSTR AllocTestString(const std::wstring& text) {
  ++g_live_strings;
  BSTR s = new wchar_t[text.size() + 1];
  std::wmemcpy(s, text.c_str(), text.size() + 1);
  return s;
}
void ARCHIVE_7Z_CALL FreeTestString(BSTR s) {
  --g_live_strings;
  delete[] s;
}

// A handler whose items have the given path properties; Extract is driven by
// the test itself.
class FakeArchive final : public IInArchive, public CMyUnknownImp {
 public:
  struct Property {
    VARTYPE vt;
    std::wstring text;
  };
  explicit FakeArchive(std::vector<Property> properties) : properties_(std::move(properties)) {}

  HRESULT ARCHIVE_7Z_CALL QueryInterface(const IID* iid, void** object) override {
    return QueryInterfaceImp(iid, object, IID_IInArchive, this);
  }
  ULONG ARCHIVE_7Z_CALL AddRef() override { return AddRefImp(); }
  ULONG ARCHIVE_7Z_CALL Release() override { return ReleaseImp(); }
  HRESULT ARCHIVE_7Z_CALL Open(IInStream*, const uint64_t*, IUnknown*) override { return E_FAIL; }
  HRESULT ARCHIVE_7Z_CALL Close() override { return S_OK; }
  HRESULT ARCHIVE_7Z_CALL GetNumberOfItems(uint32_t* count) override {
    *count = static_cast<uint32_t>(properties_.size());
    return S_OK;
  }
  HRESULT ARCHIVE_7Z_CALL GetProperty(uint32_t index, PROPID prop_id, PROPVARIANT* value) override {
    EXPECT_EQ(prop_id, kpidPath);
    const Property& p = properties_.at(index);
    value->vt = p.vt;
    if (p.vt == VT_BSTR) value->bstrVal = AllocTestString(p.text);
    if (p.vt == VT_UI4) value->ulVal = 7;
    return S_OK;
  }
  HRESULT ARCHIVE_7Z_CALL Extract(const uint32_t*, uint32_t, int32_t, IArchiveExtractCallback*) override {
    return E_FAIL;
  }
  HRESULT ARCHIVE_7Z_CALL GetArchiveProperty(PROPID, PROPVARIANT*) override { return E_FAIL; }
  HRESULT ARCHIVE_7Z_CALL GetNumberOfProperties(uint32_t*) override { return E_FAIL; }
  HRESULT ARCHIVE_7Z_CALL GetPropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }
  HRESULT ARCHIVE_7Z_CALL GetNumberOfArchiveProperties(uint32_t*) override { return E_FAIL; }
  HRESULT ARCHIVE_7Z_CALL GetArchivePropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }

 private:
  std::vector<Property> properties_;
};

struct Delivered {
  std::u16string path;
  std::string bytes;
};

// The library's part of one item: GetStream, writes, SetOperationResult.
void RunItem(IArchiveExtractCallback* cb, uint32_t index, const std::string& bytes,
             int32_t result = 0) {
  ISequentialOutStream* out = nullptr;
  ASSERT_EQ(cb->GetStream(index, &out, 0), S_OK);
  ASSERT_NE(out, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(out->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), S_OK);
  }
  out->Release();
  ASSERT_EQ(cb->SetOperationResult(result), S_OK);
}

// Every case holds for items delivered on the library's thread and on the
// callback's worker; Finish() returns once the worker has delivered them.
class ExtractCallbackTest : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override { g_live_strings = 0; }
  void TearDown() override { EXPECT_EQ(g_live_strings, 0); }

  ScopedRef<ArchiveExtractCallback> MakeCallback(std::vector<FakeArchive::Property> props) {
    ScopedRef<FakeArchive> archive(new FakeArchive(std::move(props)));
    return ScopedRef<ArchiveExtractCallback>(new ArchiveExtractCallback(
        archive.get(), FreeTestString,
        [this](const std::u16string& path, const uint8_t* data, uint32_t size) {
          delivered_.push_back({path, std::string(reinterpret_cast<const char*>(data), size)});
          return true;
        },
        GetParam()));
  }

  std::vector<Delivered> delivered_;
};

TEST_P(ExtractCallbackTest, DeliversItemsWithBackslashPathsAndNoLeftoverBytes) {
  auto cb = MakeCallback({{VT_BSTR, L"dir/sub/long name.txt"},
                          {VT_BSTR, L"\u00e9\u4e2d\U0001F600.bin"},
                          {VT_EMPTY, L""},
                          {VT_BSTR, L"empty"}});
  RunItem(cb.get(), 0, "longer first item");
  RunItem(cb.get(), 1, "short");
  RunItem(cb.get(), 2, "content");
  RunItem(cb.get(), 3, "");
  cb->Finish();
  ASSERT_EQ(delivered_.size(), 4u);
  EXPECT_EQ(delivered_[0].path, u"dir\\sub\\long name.txt");
  EXPECT_EQ(delivered_[0].bytes, "longer first item");
  EXPECT_EQ(delivered_[1].path, u"\u00e9\u4e2d\U0001F600.bin");  // a surrogate pair
  EXPECT_EQ(delivered_[1].bytes, "short");
  EXPECT_EQ(delivered_[2].path, u"[Content]");
  EXPECT_EQ(delivered_[3].bytes, "");
}

TEST_P(ExtractCallbackTest, FailedItemIsLoggedAndStillDelivered) {
  LogCapture log;
  auto cb = MakeCallback({{VT_BSTR, L"a"}});
  RunItem(cb.get(), 0, "partial", 3);
  cb->Finish();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(":ERROR:archive_callback.cc("), std::string::npos);
  EXPECT_NE(log.lines()[0].find(")] Extract Error:3"), std::string::npos) << log.lines()[0];
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].bytes, "partial");
  EXPECT_EQ(cb->failed_items(), 1u);
}

TEST_P(ExtractCallbackTest, OtherModesRecordPathWithoutStream) {
  auto cb = MakeCallback({{VT_BSTR, L"first"}, {VT_BSTR, L"tested"}});
  RunItem(cb.get(), 0, "1");
  ISequentialOutStream* out = reinterpret_cast<ISequentialOutStream*>(0x1);
  ASSERT_EQ(cb->GetStream(1, &out, 1), S_OK);  // test mode
  EXPECT_EQ(out, reinterpret_cast<ISequentialOutStream*>(0x1));
  ASSERT_EQ(cb->SetOperationResult(0), S_OK);
  cb->Finish();
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1].path, u"tested");
  EXPECT_EQ(delivered_[1].bytes, "");
}

TEST_P(ExtractCallbackTest, NonStringPathFailsAndKeepsPreviousPath) {
  auto cb = MakeCallback({{VT_BSTR, L"kept"}, {VT_UI4, L""}});
  RunItem(cb.get(), 0, "x");
  ISequentialOutStream* out = nullptr;
  EXPECT_EQ(cb->GetStream(1, &out, 0), E_FAIL);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(cb->SetOperationResult(0), S_OK);
  cb->Finish();
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1].path, u"kept");
}

TEST_P(ExtractCallbackTest, AnswersOnlyItsInterfaces) {
  auto cb = MakeCallback({});
  void* object = nullptr;
  EXPECT_EQ(cb->QueryInterface(&IID_IArchiveExtractCallback, &object), S_OK);
  EXPECT_EQ(object, static_cast<IArchiveExtractCallback*>(cb.get()));
  cb->Release();
  EXPECT_EQ(cb->QueryInterface(&IID_IProgress, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(cb->SetTotal(10), S_OK);
  uint64_t done = 5;
  EXPECT_EQ(cb->SetCompleted(&done), S_OK);
  EXPECT_EQ(cb->PrepareOperation(0), S_OK);
}

// The appends carry the kept items' bytes in item order, one append at a
// time; an item callback that waits for the appends before its item sees
// exactly those.
TEST_P(ExtractCallbackTest, KeptItemsAreAppendedInOrderOneAtATime) {
  std::mutex appended_mutex;
  std::string appended;
  std::atomic<int> appending{0};
  bool overlapped = false;
  std::string seen_by_waiter;
  ArchiveExtractCallback* self = nullptr;
  ScopedRef<FakeArchive> archive(new FakeArchive({{VT_BSTR, L"keep1"},
                                                  {VT_BSTR, L"drop"},
                                                  {VT_BSTR, L"keep2"},
                                                  {VT_BSTR, L"waits"},
                                                  {VT_BSTR, L"keep3"}}));
  ScopedRef<ArchiveExtractCallback> cb(new ArchiveExtractCallback(
      archive.get(), FreeTestString,
      [&](const std::u16string& path, const uint8_t*, uint32_t) {
        if (path == u"waits") {
          self->WaitForAppend();
          std::lock_guard<std::mutex> lock(appended_mutex);
          seen_by_waiter = appended;
          return false;
        }
        return path != u"drop";
      },
      GetParam(),
      [&](const uint8_t* data, uint32_t size) {
        overlapped |= ++appending != 1;
        {
          std::lock_guard<std::mutex> lock(appended_mutex);
          appended.append(reinterpret_cast<const char*>(data), size);
        }
        --appending;
      }));
  self = cb.get();
  RunItem(cb.get(), 0, "first kept, longest of all;");
  RunItem(cb.get(), 1, "dropped;");
  RunItem(cb.get(), 2, "second;");
  RunItem(cb.get(), 3, "not appended;");
  RunItem(cb.get(), 4, "last");
  cb->Finish();
  EXPECT_EQ(appended, "first kept, longest of all;second;last");
  EXPECT_EQ(seen_by_waiter, "first kept, longest of all;second;");
  EXPECT_FALSE(overlapped);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ExtractCallbackTest,
                         ::testing::Values(Delivery::kInline, Delivery::kOnWorker),
                         [](const auto& info) {
                           return info.param == Delivery::kInline ? "Inline" : "OnWorker";
                         });

// On the worker, the library goes on with the next items while the item
// callback still runs on an earlier one, as long as the ring has room for
// them: an item that finds no room, or one larger than the whole ring, waits
// until the items before it are through. The ring here holds 16 bytes.
TEST(ExtractCallbackWorker, LibraryWaitsOnlyWhenTheRingHasNoRoom) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    size_t waits_at;   // the item that is held back; sizes.size() for none
    size_t held = 0;   // the item the worker is held on
  } cases[] = {
      {"items that fill the ring exactly", {6, 6, 4}, 3},
      {"an item that would run past the ring's end", {6, 6, 6}, 2},
      {"an item that finds room only in an empty ring", {4, 14, 2}, 1},
      {"an item larger than the ring", {6, 20, 3}, 1},
      {"a large item after a large item", {20, 20, 3}, 1},
      // The second item ends at the ring's end and the third starts at its
      // beginning: the worker is held on the second until the third is in,
      // so both are judged before the writer gets to them, and they go in two
      // appends, not in one run past the ring's end. The last item comes to
      // the worker after the third is judged, and so does the end.
      {"an item at the ring's beginning after one that ends at its end", {14, 2, 3, 1}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::condition_variable changed;
    bool release_held = false;
    std::vector<std::string> delivered;
    std::string appended;
    std::atomic<int> appending{0};
    std::atomic<bool> overlapped{false};
    std::vector<FakeArchive::Property> props(c.sizes.size(), {VT_BSTR, L"item"});
    ScopedRef<FakeArchive> archive(new FakeArchive(props));
    ScopedRef<ArchiveExtractCallback> cb(new ArchiveExtractCallback(
        archive.get(), FreeTestString,
        [&](const std::u16string&, const uint8_t* data, uint32_t size) {
          std::unique_lock<std::mutex> lock(mutex);
          if (delivered.size() == c.held) {
            // Bounded, so a callback that runs inline fails the test instead
            // of hanging it.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return release_held; });
          }
          delivered.emplace_back(reinterpret_cast<const char*>(data), size);
          changed.notify_all();
          return true;
        },
        Delivery::kOnWorker,
        [&](const uint8_t* data, uint32_t size) {
          if (++appending != 1) overlapped = true;
          {
            std::lock_guard<std::mutex> lock(mutex);
            appended.append(reinterpret_cast<const char*>(data), size);
          }
          --appending;
        },
        16));
    std::vector<std::string> items;
    for (size_t i = 0; i < c.sizes.size(); ++i) items.emplace_back(c.sizes[i], char('a' + i));
    std::atomic<size_t> returned{0};
    std::thread library([&] {
      for (uint32_t i = 0; i < items.size(); ++i) {
        RunItem(cb.get(), i, items[i]);
        ++returned;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (returned < c.waits_at && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Time for an item that is not held back to get through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned.load(), c.waits_at) << "items taken while the held one is with the worker";
    {
      std::lock_guard<std::mutex> lock(mutex);
      release_held = true;
    }
    changed.notify_all();
    library.join();
    // The end comes once the worker has had every item, so that it does not
    // send the writer to the items judged so far.
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.size() == items.size(); });
    }
    cb->Finish();
    EXPECT_EQ(delivered, items);
    std::string all;
    for (const std::string& item : items) all += item;
    EXPECT_EQ(appended, all);
    EXPECT_FALSE(overlapped);
  }
}

// Digest threads take the MD5 digests of waiting items ahead of the worker;
// the item callback gets each item's own digest, or nothing when no digest
// thread took the item (with none, never). The worker is held on the first
// item until the rest have waited a while, so the digest threads get to them.
TEST(ExtractCallbackWorker, DigestThreadsGiveEachItemItsOwnDigest) {
  for (int threads : {0, 2}) {
    SCOPED_TRACE(testing::Message() << threads << " digest threads");
    std::vector<std::string> items;
    for (int i = 0; i < 8; ++i) {
      std::string bytes(100000 + i, '\0');
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * (i + 3) + i);
      items.push_back(bytes);
    }
    std::atomic<bool> library_done{false};
    std::vector<std::optional<base::MD5Digest>> digests;
    std::vector<std::string> delivered;
    ArchiveExtractCallback* self = nullptr;
    std::vector<FakeArchive::Property> props(items.size(), {VT_BSTR, L"item"});
    ScopedRef<FakeArchive> archive(new FakeArchive(props));
    ScopedRef<ArchiveExtractCallback> cb(new ArchiveExtractCallback(
        archive.get(), FreeTestString,
        [&](const std::u16string&, const uint8_t* data, uint32_t size) {
          if (delivered.empty()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!library_done && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
          // Every other item is judged without asking for its digest, as the
          // item rules judge the items they leave out by path.
          const bool wants_digest = delivered.size() % 2 == 0;
          delivered.emplace_back(reinterpret_cast<const char*>(data), size);
          digests.push_back(wants_digest ? self->DigestOfCurrentItem() : std::nullopt);
          return true;
        },
        Delivery::kOnWorker, nullptr, ArchiveExtractCallback::kDefaultRingSize, threads));
    self = cb.get();
    for (uint32_t i = 0; i < items.size(); ++i) RunItem(cb.get(), i, items[i]);
    library_done = true;
    cb->Finish();
    ASSERT_EQ(delivered, items);
    int taken_ahead = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!digests[i]) continue;
      ++taken_ahead;
      EXPECT_EQ(*digests[i], base::MD5Sum(items[i].data(), items[i].size())) << "item " << i;
    }
    if (threads == 0) {
      EXPECT_EQ(taken_ahead, 0);
    } else {
      EXPECT_GT(taken_ahead, 0);
    }
  }
}

// -------------------------------------------------------------- library host

std::u16string ToolLibrary() { return base::JoinPath(platform::Utf8ToUtf16(ToolDir()), u"7z.dll"); }

// A stand-in library built beside the test program.
std::u16string FakeLibrary(const char* name) {
  return base::JoinPath(base::GetExeDir(), platform::Utf8ToUtf16(name));
}

TEST(ArchiveLibraryHost, LoadsTheToolFoldersLibraryAndCreatesBothHandlers) {
  ArchiveLibrary library;
  ASSERT_EQ(library.Load(ToolLibrary()), ArchiveLibrary::LoadResult::kOk);
  EXPECT_NE(library.sys_free_string(), nullptr);
  for (const CLSID* clsid : {&CLSID_NsisHandler, &CLSID_ZipHandler}) {
    ScopedRef<IInArchive> handler = library.CreateHandler(*clsid);
    ASSERT_TRUE(handler);
    uint32_t items = 99;
    EXPECT_EQ(handler->GetNumberOfItems(&items), S_OK);  // the slot layout matches
    EXPECT_EQ(items, 0u);
  }
  GUID unknown = CLSID_ZipHandler;
  unknown.data1 = 0x12345678;
  EXPECT_FALSE(library.CreateHandler(unknown));
}

// A ZIP archive of one stored member, laid out by hand: local header, data,
// central directory, end record.
std::string StoredZip(const std::string& name, const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  std::string out;
  auto le = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint32_t name_size = static_cast<uint32_t>(name.size());
  le(0x04034b50, 4), le(10, 2), le(0, 2), le(0, 2), le(0, 4), le(crc, 4), le(size, 4),
      le(size, 4), le(name_size, 2), le(0, 2);
  out += name + data;
  const uint32_t directory = static_cast<uint32_t>(out.size());
  le(0x02014b50, 4), le(20, 2), le(10, 2), le(0, 2), le(0, 2), le(0, 4), le(crc, 4), le(size, 4),
      le(size, 4), le(name_size, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 4), le(0, 4);
  out += name;
  const uint32_t directory_size = static_cast<uint32_t>(out.size()) - directory;
  le(0x06054b50, 4), le(0, 2), le(0, 2), le(1, 2), le(1, 2), le(directory_size, 4),
      le(directory, 4), le(0, 2);
  return out;
}

TEST(ArchiveLibraryHost, ValuesTheLibraryFillsInStayInsideThePropVariant) {
  // The Windows library copies whole values of its own PROPVARIANT, 24 bytes
  // on x64; a smaller value would let it write past the caller's.
  ArchiveLibrary library;
  ASSERT_EQ(library.Load(ToolLibrary()), ArchiveLibrary::LoadResult::kOk);
  ScopedRef<IInArchive> zip = library.CreateHandler(CLSID_ZipHandler);
  ASSERT_TRUE(zip);
  const std::string archive = StoredZip("dir/member.txt", "member bytes");
  ScopedRef<InMemoryStream> stream(
      new InMemoryStream(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()));
  const uint64_t max_start = 0x800000;
  ASSERT_EQ(zip->Open(stream.get(), &max_start, nullptr), S_OK);
  struct {
    PROPVARIANT value;
    uint8_t guard[16];
  } box;
  std::memset(&box, 0xAB, sizeof box);
  std::memset(&box.value, 0, sizeof box.value);
  ASSERT_EQ(zip->GetProperty(0, kpidPath, &box.value), S_OK);
  ASSERT_EQ(box.value.vt, VT_BSTR);
  // The library's own separator: "\" on Windows, "/" on Linux.
  std::u16string path = platform::WideToUtf16(box.value.bstrVal);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  EXPECT_EQ(path, u"dir\\member.txt");
  library.ClearValue(&box.value);
  EXPECT_EQ(box.value.vt, VT_EMPTY);
  for (uint8_t byte : box.guard) EXPECT_EQ(byte, 0xAB);
}

TEST(ArchiveLibraryHost, RefusesMissingAndForeignLibraries) {
  ArchiveLibrary library;
  TempDir dir;
  EXPECT_EQ(library.Load(base::JoinPath(platform::Utf8ToUtf16(dir.path()), u"7z.dll")),
            ArchiveLibrary::LoadResult::kNotFound);
  EXPECT_EQ(library.Load(FakeLibrary(FAKE_LIBRARY_NO_CREATE_OBJECT)),
            ArchiveLibrary::LoadResult::kNoCreateObject);
  EXPECT_EQ(library.Load(FakeLibrary(FAKE_LIBRARY_OTHER_LAYOUT)),
            ArchiveLibrary::LoadResult::kUnsupportedInterface);
  EXPECT_FALSE(library.CreateHandler(CLSID_NsisHandler));
}

}  // namespace
}  // namespace archive_7z
