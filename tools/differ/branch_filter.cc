#include "tools/differ/branch_filter.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace differ {
namespace {

constexpr uint8_t kCall = 0xE8;

// The start of an ELF file or of a PE file's DOS header (as linkers write
// it). Positions count from the last such start, so a program keeps its
// converted displacements when it moves inside an archive or installer. No
// byte of either is kCall, and no two of their bytes in a row start a
// RIP-relative instruction, which keeps the check symmetric: the bytes it
// reads are never inside a converted displacement, in either direction.
constexpr uint8_t kElfStart[] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kPeStart[] = {'M', 'Z', 0x90, 0x00, 0x03, 0x00};

template <size_t N>
bool StartsWith(const uint8_t* p, size_t avail, const uint8_t (&magic)[N]) {
  if (avail < N) return false;
  for (size_t k = 0; k < N; ++k) {
    if (p[k] != magic[k]) return false;
  }
  return true;
}

// A RIP-relative lea or mov of 64 bits (REX.W, opcode 8D, 8B or 89, ModRM
// with mod 00 and r/m 101): a 7-byte instruction whose displacement starts
// at its fourth byte. The opcode and ModRM bytes it reads are never inside a
// converted displacement either: one starts one byte after its instruction,
// or three after.
bool IsRipRelative(const uint8_t* p, size_t avail) {
  return avail >= 7 && (p[0] == 0x48 || p[0] == 0x4C) && (p[1] == 0x8D || p[1] == 0x8B || p[1] == 0x89) &&
         (p[2] & 0xC7) == 0x05;
}

// The bytes any decision starts with; the scan passes over all others.
constexpr std::array<bool, 256> kDecisionBytes = [] {
  std::array<bool, 256> t{};
  for (uint8_t c : {kCall, uint8_t{0x48}, uint8_t{0x4C}, kElfStart[0], kPeStart[0]}) t[c] = true;
  return t;
}();

// The first position from `i` on, within the 16 from `i`, where the scan
// would do more than move on: a call opcode, a RIP-relative instruction, or
// the first byte of a program start; `i + 16` when there is none. Reads the
// bytes up to `i + 18`.
size_t NextDecision(const uint8_t* b, size_t i) {
#if defined(__SSE2__)
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 1));
  const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 2));
  auto eq = [](__m128i x, uint8_t c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c))); };
  const __m128i starts = _mm_or_si128(_mm_or_si128(eq(x0, kCall), eq(x0, kElfStart[0])), eq(x0, kPeStart[0]));
  const __m128i rex = _mm_or_si128(eq(x0, 0x48), eq(x0, 0x4C));
  const __m128i opcode = _mm_or_si128(_mm_or_si128(eq(x1, 0x8D), eq(x1, 0x8B)), eq(x1, 0x89));
  const __m128i modrm = eq(_mm_and_si128(x2, _mm_set1_epi8(static_cast<char>(0xC7))), 0x05);
  const __m128i rip = _mm_and_si128(_mm_and_si128(rex, opcode), modrm);
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(starts, rip)));
  return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : i + 16;
#else
  for (size_t k = i; k < i + 16; ++k) {
    if (b[k] == kCall || b[k] == kElfStart[0] || b[k] == kPeStart[0] || IsRipRelative(b + k, 7)) return k;
  }
  return i + 16;
#endif
}

template <bool kEncode>
void Transform(std::span<uint8_t> data) {
  const size_t n = data.size();
  uint8_t* b = data.data();
  size_t i = 0, base = 0;
  while (i + 5 <= n) {
    if (i + 18 <= n) {
      i = NextDecision(b, i);
      if (i + 5 > n) break;
    }
    if (!kDecisionBytes[b[i]]) {
      ++i;
      continue;
    }
    // The length of the instruction up to its displacement.
    size_t op = 0;
    if (b[i] == kCall) {
      op = 1;
    } else if (IsRipRelative(b + i, n - i)) {
      op = 3;
    } else {
      if (StartsWith(b + i, n - i, kElfStart) || StartsWith(b + i, n - i, kPeStart)) base = i;
      ++i;
      continue;
    }
    uint8_t* d = b + i + op;
    if (d[3] == 0x00 || d[3] == 0xFF) {
      // The displacement counts from the end of the instruction; positions
      // are taken modulo 2^25 like the displacement.
      const uint32_t next = static_cast<uint32_t>(i + op + 4 - base);
      uint32_t v = uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
      v = kEncode ? v + next : v - next;
      // Sign-extend bit 24, so the top byte is again 00 or FF.
      v = (v & 0x1FFFFFF) | ((v & 0x1000000) ? 0xFE000000u : 0);
      d[0] = static_cast<uint8_t>(v);
      d[1] = static_cast<uint8_t>(v >> 8);
      d[2] = static_cast<uint8_t>(v >> 16);
      d[3] = static_cast<uint8_t>(v >> 24);
    }
    i += op + 4;
  }
}

}  // namespace

void EncodeBranches(std::span<uint8_t> data) { Transform<true>(data); }
void DecodeBranches(std::span<uint8_t> data) { Transform<false>(data); }

}  // namespace differ
