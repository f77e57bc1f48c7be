#include "tools/differ/makensis_lzma.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "7zip/7zip/Compress/LZMA/LZMAEncoder.h"
#include "7zip/Common/MyCom.h"
#include "tools/differ/makensis_lzma_finder.h"

namespace differ {
namespace {

// Starting a thread costs about as much as encoding a few hundred bytes.
constexpr size_t kFinderThreadFrom = size_t{64} << 10;

// The coded bytes, handed to the sink; a sink that says stop fails the write,
// which ends the encoder.
class OutputStream : public ISequentialOutStream, public CMyUnknownImp {
 public:
  explicit OutputStream(const CodedSink& sink) : sink_(sink) {}
  virtual ~OutputStream() = default;
  MY_UNKNOWN_IMP

  STDMETHOD(Write)(const void* data, UInt32 size, UInt32* processed) {
    if (processed) *processed = 0;
    if (stopped_) return E_ABORT;
    if (!sink_(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size))) {
      stopped_ = true;
      return E_ABORT;
    }
    if (processed) *processed = size;
    return S_OK;
  }

  bool stopped() const { return stopped_; }

 private:
  const CodedSink& sink_;
  bool stopped_ = false;
};

}  // namespace

bool EncodeMakensisLzma(uint32_t dictionary, std::span<const uint8_t> data, const CodedSink& sink,
                        const ReadProgress& progress, bool finder_thread) {
  // The streams and the encoder count their references; these are held for
  // the whole call, so none is deleted by a release inside the encoder.
  CMyComPtr<ISequentialInStream> input = new WholeInputStream(data, progress);
  OutputStream* output_object = new OutputStream(sink);
  CMyComPtr<ISequentialOutStream> output = output_object;
  NCompress::NLZMA::CEncoder* encoder_object = new NCompress::NLZMA::CEncoder();
  CMyComPtr<ICompressCoder> encoder = encoder_object;
  encoder_object->SetWriteEndMarkerMode(true);

  const PROPID ids[] = {NCoderPropID::kAlgorithm, NCoderPropID::kDictionarySize, NCoderPropID::kNumFastBytes,
                        NCoderPropID::kMultiThread};
  PROPVARIANT values[4] = {};
  const UInt32 settings[3] = {2, dictionary, 64};
  for (int i = 0; i < 3; ++i) {
    values[i].vt = VT_UI4;
    values[i].ulVal = settings[i];
  }
  values[3].vt = VT_BOOL;
  values[3].boolVal = finder_thread && data.size() >= kFinderThreadFrom ? VARIANT_TRUE : VARIANT_FALSE;
  if (encoder_object->SetCoderProperties(ids, values, 4) != S_OK) {
    throw std::runtime_error("lzma: the encoder refused its settings");
  }
  HRESULT rc = encoder->Code(input, output, nullptr, nullptr, nullptr);
  if (output_object->stopped()) return false;
  if (rc == E_OUTOFMEMORY) throw std::bad_alloc();
  if (rc != S_OK) throw std::runtime_error("lzma: the encoder failed");
  return true;
}

uint64_t MakensisLzmaMemory(uint32_t dictionary) {
  // The encoder's window keeps the dictionary, 4 KiB of optimiser positions
  // and the longest match ahead, plus half of that again as a reserve; its
  // match finder is a BT4 one, and the matches a finder on a thread of its
// own has found wait in a queue.
  const uint64_t window = uint64_t{dictionary} + 4096 + 64 + 274;
  return window + window / 2 + 256 + Bt4FinderBytes(dictionary) + ThreadedMatchFinder::QueueBytes();
}

uint64_t Bt4FinderBytes(uint64_t dictionary) {
  uint64_t hash = dictionary - 1;
  for (int shift : {1, 2, 4, 8, 16}) hash |= hash >> shift;
  hash = (hash >> 1) | 0xFFFF;
  if (hash > (1u << 24)) hash >>= 1;
  return (hash + 1 + 1024 + 65536 + 2 * (dictionary + 1)) * 4;
}

}  // namespace differ
