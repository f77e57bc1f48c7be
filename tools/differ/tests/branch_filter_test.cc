// The branch filter: Decode undoes Encode exactly on any bytes (code, data,
// bytes built to confuse its decisions, real programs), and Encode makes a
// call to a target that stayed put read the same after the call moved.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "tests/support/test_support.h"
#include "tools/differ/branch_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromString(const std::string& s) { return {s.begin(), s.end()}; }

Bytes Encoded(Bytes b) {
  differ::EncodeBranches(b);
  return b;
}

Bytes Decoded(Bytes b) {
  differ::DecodeBranches(b);
  return b;
}

// Bytes drawn from those the filter decides on: call opcodes, displacement
// tops, and the pieces of the ELF and PE starts.
Bytes Confusing(size_t size, uint32_t seed) {
  static constexpr uint8_t kAlphabet[] = {0xE8, 0xE8, 0x00, 0xFF, 0x01, 0x7F, 'E', 'L', 'F', 'M', 'Z', 0x90,
                                          0x03, 0x48, 0x4C, 0x8D, 0x8B, 0x89, 0x05, 0x15, 0x3D};
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = kAlphabet[rng() % sizeof(kAlphabet)];
  // Whole magics now and then, so the base moves.
  for (size_t at = 0; at + 6 <= size; at += 1 + rng() % 200) {
    if (rng() % 2) {
      std::memcpy(b.data() + at, "\x7F" "ELF", 4);
    } else {
      std::memcpy(b.data() + at, "MZ\x90\x00\x03\x00", 6);
    }
  }
  return b;
}

Bytes Calls(size_t count, uint8_t top) {
  Bytes b;
  for (size_t i = 0; i < count; ++i) b.insert(b.end(), {0xE8, static_cast<uint8_t>(i), 0x10, 0x20, top});
  return b;
}

struct RoundTripCase {
  const char* name;
  Bytes bytes;
};

class BranchFilterRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BranchFilterRoundTrip, DecodeUndoesEncode) {
  const Bytes& b = GetParam().bytes;
  EXPECT_EQ(Decoded(Encoded(b)), b);
  EXPECT_EQ(Encoded(Decoded(b)), b);
}

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases = {
      {"empty", {}},
      {"call_opcode_only", {0xE8}},
      {"four_bytes", {0xE8, 0x00, 0x00, 0x00}},
      {"one_short_call", {0xE8, 0x01, 0x02, 0x00}},
      {"random", FromString(testing_support::RandomBytes(200000, 1))},
      {"all_call_opcodes", Bytes(10001, 0xE8)},
      {"near_calls", Calls(5000, 0x00)},
      {"backward_calls", Calls(5000, 0xFF)},
      {"far_displacements", Calls(5000, 0x7F)},
      {"confusing", Confusing(100000, 2)},
      {"confusing_small", Confusing(37, 3)},
  };
  // A call opcode at every place near the end of the buffer.
  for (size_t tail = 1; tail <= 6; ++tail) {
    Bytes b(64, 0x00);
    b[b.size() - tail] = 0xE8;
    cases.push_back({"call_at_end", b});
  }
  // Real programs, ELF and PE.
  for (const char* path : {"/usr/bin/ls", "/usr/bin/makensis", "/usr/share/nsis/Stubs/zlib-x86-unicode",
                           "/usr/share/nsis/Stubs/lzma-amd64-unicode"}) {
    if (std::filesystem::exists(path)) cases.push_back({path, FromString(testing_support::ReadFile(path))});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, BranchFilterRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

// Every buffer of up to seven bytes (one RIP-relative instruction) over the
// bytes the filter decides on.
TEST(BranchFilter, EveryShortBufferRoundTrips) {
  static constexpr uint8_t kAlphabet[] = {0xE8, 0x00, 0xFF, 0x7F, 'E', 0x05, 0x48, 0x8D};
  constexpr size_t k = sizeof(kAlphabet);
  for (size_t len = 0; len <= 7; ++len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= k;
    for (size_t code = 0; code < total; ++code) {
      Bytes b(len);
      for (size_t i = 0, c = code; i < len; ++i, c /= k) b[i] = kAlphabet[c % k];
      ASSERT_EQ(Decoded(Encoded(b)), b) << len << " " << code;
    }
  }
}

TEST(BranchFilter, DisplacementsBecomeTheirTargets) {
  // At 3: a call 0x10 bytes past its end (8), to 0x18; a far displacement
  // stays as it is; a backward call from 13 to 13 + 5 - 0x20 = -14 (mod 2^25);
  // at 18 a lea rax, [rip+0x100] ending at 25, to 0x119; at 25 a mov with a
  // register operand, no memory one, stays.
  Bytes b = {0x90, 0x90, 0x90, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x01,
             0xE8, 0xE0, 0xFF, 0xFF, 0xFF, 0x48, 0x8D, 0x05, 0x00, 0x01, 0x00, 0x00,
             0x48, 0x8B, 0xC0, 0x00, 0x01, 0x00, 0x00};
  Bytes want = {0x90, 0x90, 0x90, 0xE8, 0x18, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x01,
                0xE8, 0xF2, 0xFF, 0xFF, 0xFF, 0x48, 0x8D, 0x05, 0x19, 0x01, 0x00, 0x00,
                0x48, 0x8B, 0xC0, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(Encoded(b), want);
}

TEST(BranchFilter, CallsToATargetThatStayedPutReadTheSameAfterTheyMoved) {
  // Calls to position 0, before and after 7 bytes were inserted in front of
  // them; the same again inside an ELF file that moved by 100 bytes.
  auto calls_to_start = [](size_t from) {
    Bytes b(from, 0x90);
    for (int i = 0; i < 50; ++i) {
      int32_t rel = -static_cast<int32_t>(b.size() + 5);
      b.push_back(0xE8);
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * k)));
    }
    return b;
  };
  auto tail = [](const Bytes& b) { return Bytes(b.end() - 250, b.end()); };
  Bytes moved = calls_to_start(107), before = calls_to_start(100);
  EXPECT_EQ(tail(Encoded(moved)), tail(Encoded(before)));
  EXPECT_NE(tail(moved), tail(before));

  Bytes elf = {0x7F, 'E', 'L', 'F'};
  Bytes program = calls_to_start(4);
  std::copy(elf.begin(), elf.end(), program.begin());  // the calls go to the ELF start
  Bytes here = Bytes(30, 0x11), there = Bytes(130, 0x11);
  here.insert(here.end(), program.begin(), program.end());
  there.insert(there.end(), program.begin(), program.end());
  Bytes here_encoded = Encoded(here), there_encoded = Encoded(there);
  EXPECT_EQ(Bytes(here_encoded.begin() + 30, here_encoded.end()),
            Bytes(there_encoded.begin() + 130, there_encoded.end()));
}

}  // namespace
