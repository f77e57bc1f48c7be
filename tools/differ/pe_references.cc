#include "tools/differ/pe_references.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/machine.h"
#include "tools/differ/dwarf_references.h"
#include "tools/differ/x86_decoder.h"

namespace differ {
namespace {

constexpr size_t kDirectoryException = 3;
constexpr size_t kDirectoryBaseReloc = 5;
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint16_t kRelocHighLow = 3;
constexpr uint16_t kRelocDir64 = 10;
// Offset of ImageBase in the optional header: 28 (4 bytes) in PE32, 24 (8
// bytes) in PE32+; PeImage::Parse has checked that the fixed fields are there.
constexpr size_t kOptionalHeaderOffset = 24;
// The Windows loader refuses images with more sections; the limit also keeps
// the per-reference section lookups short on hostile files.
constexpr size_t kMaxSections = 96;

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t{Get32(p + 4)} << 32; }

// A decoded instruction with a 32-bit relative operand, at `pos` in its code
// (an image's section, under 4 GiB). Code holds one every few bytes, so the
// list of a large image is kept compact.
struct Operand32 {
  uint32_t pos = 0;
  uint8_t length = 0;
  uint8_t operand_offset = 0;
  X86Instruction::Operand operand = X86Instruction::Operand::kNone;
};

// The instructions of a linear decode of `code` from `from` on that start
// before `limit` (where no instruction starts, the decode moves on one byte):
// those with a relative operand and, in `starts`, a bit for each start
// (bit i for position from + i). Returns where the last one ends.
size_t DecodeRun(std::span<const uint8_t> code, size_t from, size_t limit, bool x64, std::vector<uint64_t>* starts,
                 std::vector<Operand32>* operands) {
  if (starts) starts->assign((limit - from + 63) / 64, 0);
  size_t pos = from;
  while (pos < limit) {
    if (starts) (*starts)[(pos - from) >> 6] |= uint64_t{1} << ((pos - from) & 63);
    const X86Instruction insn = DecodeX86(code.subspan(pos), x64);
    if (insn.operand != X86Instruction::Operand::kNone) {
      operands->push_back({static_cast<uint32_t>(pos), static_cast<uint8_t>(insn.length),
                           static_cast<uint8_t>(insn.operand_offset), insn.operand});
    }
    pos += insn.length == 0 ? 1 : insn.length;
  }
  return pos;
}

// The relative operands of the linear decode of `code` from its start, made
// in chunks on several threads. Each chunk is decoded from its own first byte;
// where the decode coming from the previous chunk first meets an instruction
// start of the chunk's own decode, the two agree from there on (what decodes
// at a position depends only on the position), so joining them there gives
// exactly the decode of one pass.
std::vector<Operand32> DecodeCode(std::span<const uint8_t> code, bool x64) {
  constexpr size_t kMinChunk = 1 << 18;
  const size_t threads = std::clamp<size_t>(platform::UsableProcessors(), 1, 8);
  const size_t n = std::clamp<size_t>(code.size() / kMinChunk, 1, threads);
  std::vector<Operand32> out;
  if (n == 1) {
    DecodeRun(code, 0, code.size(), x64, nullptr, &out);
    return out;
  }
  struct Run {
    std::vector<uint64_t> starts;
    std::vector<Operand32> operands;
    size_t end = 0;
  };
  std::vector<Run> runs(n);
  auto bound = [&](size_t k) { return code.size() * k / n; };
  {
    std::vector<std::thread> workers;
    for (size_t k = 1; k < n; ++k) {
      workers.emplace_back([&, k] {
        runs[k].end = DecodeRun(code, bound(k), bound(k + 1), x64, &runs[k].starts, &runs[k].operands);
      });
    }
    runs[0].end = DecodeRun(code, 0, bound(1), x64, nullptr, &runs[0].operands);
    for (std::thread& w : workers) w.join();
  }
  out = std::move(runs[0].operands);
  size_t pos = runs[0].end;
  for (size_t k = 1; k < n; ++k) {
    const Run& run = runs[k];
    const size_t first = bound(k);
    while (pos < bound(k + 1)) {
      if (pos >= first && (run.starts[(pos - first) >> 6] >> ((pos - first) & 63) & 1)) {
        auto from = std::lower_bound(run.operands.begin(), run.operands.end(), pos,
                                     [](const Operand32& o, size_t v) { return o.pos < v; });
        out.insert(out.end(), from, run.operands.end());
        pos = run.end;
        break;
      }
      pos = DecodeRun(code, pos, pos + 1, x64, nullptr, &out);
    }
  }
  return out;
}

}  // namespace

std::optional<uint32_t> PeImageInfo::RvaOf(uint32_t offset) const {
  for (const PeSectionMap& s : sections) {
    if (offset >= s.offset && offset - s.offset < s.size) return s.rva + (offset - s.offset);
  }
  return std::nullopt;
}

std::optional<uint32_t> PeImageInfo::OffsetOf(uint32_t rva, uint32_t n) const {
  for (const PeSectionMap& s : sections) {
    if (rva >= s.rva && rva - s.rva < s.size && n <= s.size - (rva - s.rva)) return s.offset + (rva - s.rva);
  }
  return std::nullopt;
}

bool PeImageInfo::Contains(uint32_t rva) const {
  for (const PeSectionMap& s : sections) {
    if (rva >= s.rva && rva - s.rva < std::max(s.size, s.virtual_size)) return true;
  }
  return false;
}

std::optional<PeImageInfo> ReadPeImageInfo(std::span<const uint8_t> data) {
  std::optional<platform::PeImage> pe = platform::PeImage::Parse(data);
  if (!pe || pe->sections().empty() || pe->sections().size() > kMaxSections) return std::nullopt;
  PeImageInfo info;
  if (pe->machine() == platform::kMachineAmd64 && pe->is_pe32_plus()) {
    info.x64 = true;
  } else if (pe->machine() != platform::kMachineI386 || pe->is_pe32_plus()) {
    return std::nullopt;
  }
  const uint64_t end = pe->image_end();
  if (end > data.size() || end > UINT32_MAX) return std::nullopt;
  info.size = end;
  const uint8_t* optional = data.data() + pe->nt_headers_offset() + kOptionalHeaderOffset;
  info.image_base = info.x64 ? Get64(optional + 24) : Get32(optional + 28);
  for (const platform::PeSection& s : pe->sections()) {
    PeSectionMap m;
    m.rva = s.virtual_address;
    m.offset = s.pointer_to_raw_data;
    m.size = s.virtual_size != 0 ? std::min(s.size_of_raw_data, s.virtual_size) : s.size_of_raw_data;
    m.virtual_size = s.virtual_size;
    m.executable = (s.characteristics & (kSectionCode | kSectionExecute)) != 0;
    if (uint64_t{m.rva} + std::max(m.size, m.virtual_size) > UINT32_MAX) return std::nullopt;
    info.sections.push_back(m);
  }
  return info;
}

std::vector<PeImageInfo> FindPeImages(std::span<const uint8_t> data) {
  std::vector<PeImageInfo> images;
  size_t at = 0;
  while (at + 1 < data.size()) {
    const void* found = std::memchr(data.data() + at, 'M', data.size() - at - 1);
    if (!found) break;
    at = static_cast<const uint8_t*>(found) - data.data();
    if (data[at + 1] == 'Z') {
      if (std::optional<PeImageInfo> info = ReadPeImageInfo(data.subspan(at))) {
        info->offset = at;
        at += info->size;
        images.push_back(std::move(*info));
        continue;
      }
    }
    ++at;
  }
  return images;
}

std::optional<BaseRelocationTable> ReadBaseRelocations(const PeImageInfo& image, std::span<const uint8_t> bytes) {
  std::optional<platform::PeImage> pe = platform::PeImage::Parse(bytes);
  if (!pe) return std::nullopt;
  std::optional<platform::PeDataDirectory> dir = pe->directory(kDirectoryBaseReloc);
  if (!dir || dir->size < 8) return std::nullopt;
  std::optional<uint32_t> at = image.OffsetOf(dir->address, dir->size);
  if (!at) return std::nullopt;
  BaseRelocationTable table;
  table.offset = *at;
  table.size = dir->size;
  // Blocks of a page RVA, the block's size and 16-bit entries (type in the
  // top 4 bits, offset in the page below).
  std::span<const uint8_t> t = bytes.subspan(*at, dir->size);
  while (t.size() >= 8) {
    const uint32_t page = Get32(t.data());
    const uint32_t block = Get32(t.data() + 4);
    if (block < 8 || block > t.size()) break;
    for (uint32_t k = 8; k + 2 <= block; k += 2) {
      const uint16_t entry = static_cast<uint16_t>(t[k] | t[k + 1] << 8);
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      if (entry >> 12 == kRelocAbsolute || rva > UINT32_MAX) continue;
      table.entries.push_back({static_cast<uint32_t>(rva), static_cast<uint16_t>(entry >> 12)});
    }
    t = t.subspan(block);
  }
  return table;
}

std::optional<ExceptionTable> ReadExceptionTable(const PeImageInfo& image, std::span<const uint8_t> bytes) {
  if (!image.x64) return std::nullopt;
  std::optional<platform::PeImage> pe = platform::PeImage::Parse(bytes);
  if (!pe) return std::nullopt;
  std::optional<platform::PeDataDirectory> dir = pe->directory(kDirectoryException);
  if (!dir || dir->size < kExceptionEntrySize) return std::nullopt;
  const uint32_t usable = dir->size - dir->size % kExceptionEntrySize;
  std::optional<uint32_t> at = image.OffsetOf(dir->address, usable);
  if (!at) return std::nullopt;
  return ExceptionTable{*at, usable};
}

std::vector<PeReference> FindReferences(const PeImageInfo& image, std::span<const uint8_t> bytes,
                                        bool data_addresses, const DwarfSections* dwarf) {
  std::vector<PeReference> absolute, others;
  std::optional<platform::PeImage> pe = platform::PeImage::Parse(bytes);
  if (!pe) return {};

  const ReferenceKind abs_kind = image.x64 ? ReferenceKind::kAbs64 : ReferenceKind::kAbs32;
  const uint16_t abs_type = image.x64 ? kRelocDir64 : kRelocHighLow;
  const uint32_t width = ReferenceWidth(abs_kind);
  if (std::optional<BaseRelocationTable> table = ReadBaseRelocations(image, bytes)) {
    for (const BaseRelocation& e : table->entries) {
      if (e.type != abs_type) continue;
      std::optional<uint32_t> at = image.OffsetOf(e.rva, width);
      if (!at) continue;
      const uint64_t value = image.x64 ? Get64(bytes.data() + *at) : Get32(bytes.data() + *at);
      if (value < image.image_base || value - image.image_base > UINT32_MAX) continue;
      const auto target = static_cast<uint32_t>(value - image.image_base);
      if (!image.Contains(target)) continue;
      absolute.push_back({*at, target, abs_kind, 0});
    }
  }
  std::sort(absolute.begin(), absolute.end(),
            [](const PeReference& a, const PeReference& b) { return a.location < b.location; });
  // Whether [at, at + 4) overlaps an absolute reference.
  auto overlaps_absolute = [&](uint32_t at) {
    auto it = std::lower_bound(absolute.begin(), absolute.end(), at + 4,
                               [](const PeReference& r, uint32_t v) { return r.location < v; });
    if (it == absolute.begin()) return false;
    --it;
    return uint64_t{it->location} + ReferenceWidth(it->kind) > at;
  };

  // The exception table of x86-64 images: 12-byte entries of three RVAs.
  if (std::optional<ExceptionTable> table = ReadExceptionTable(image, bytes)) {
    for (uint32_t k = 0; k < table->size; k += 4) {
      const uint32_t target = Get32(bytes.data() + table->offset + k);
      if (image.Contains(target)) others.push_back({table->offset + k, target, ReferenceKind::kRva32, 0});
    }
  }

  // Relative operands of the executable sections, decoded from their starts.
  auto in_code = [&](int64_t target) {
    for (const PeSectionMap& t : image.sections) {
      if (t.executable && target >= t.rva && target - t.rva < std::max(t.size, t.virtual_size)) return true;
    }
    return false;
  };
  for (const PeSectionMap& s : image.sections) {
    if (!s.executable || uint64_t{s.offset} + s.size > bytes.size()) continue;
    std::span<const uint8_t> code = bytes.subspan(s.offset, s.size);
    for (const Operand32& o : DecodeCode(code, image.x64)) {
      const auto disp = static_cast<int32_t>(Get32(code.data() + o.pos + o.operand_offset));
      const int64_t target = int64_t{s.rva} + static_cast<int64_t>(o.pos + o.length) + disp;
      const auto location = static_cast<uint32_t>(s.offset + o.pos + o.operand_offset);
      bool keep = target >= 0 && target <= UINT32_MAX && image.Contains(static_cast<uint32_t>(target));
      // Branches go to code.
      if (keep && o.operand == X86Instruction::Operand::kRel32) keep = in_code(target);
      if (keep && !overlaps_absolute(location)) {
        others.push_back({location, static_cast<uint32_t>(target), ReferenceKind::kRel32,
                          static_cast<uint8_t>(o.length - o.operand_offset - 4)});
      }
    }
  }

  // Aligned RVAs in the data sections of x86-64 images, from the lowest
  // section's RVA on (smaller numbers are mostly sizes and counts).
  std::vector<PeReference> data;
  if (image.x64) {
    uint32_t lowest = UINT32_MAX;
    for (const PeSectionMap& s : image.sections) lowest = std::min(lowest, s.rva);
    for (const PeSectionMap& s : image.sections) {
      if (s.executable || uint64_t{s.offset} + s.size > bytes.size()) continue;
      for (uint32_t k = (4 - s.rva % 4) % 4; k + 4 <= s.size; k += 4) {
        const uint32_t v = Get32(bytes.data() + s.offset + k);
        if (v >= lowest && image.Contains(v)) data.push_back({s.offset + k, v, ReferenceKind::kDataRva32, 0});
      }
    }
  }

  auto by_location = [](const PeReference& a, const PeReference& b) { return a.location < b.location; };
  std::vector<PeReference> all = std::move(absolute);
  all.insert(all.end(), others.begin(), others.end());
  std::stable_sort(all.begin(), all.end(), by_location);
  std::vector<PeReference> kept;
  kept.reserve(all.size() + data.size());
  uint64_t end = 0;
  for (const PeReference& r : all) {
    if (r.location < end) continue;
    kept.push_back(r);
    end = uint64_t{r.location} + ReferenceWidth(r.kind);
  }
  // Whether a field of `width` bytes at `at` overlaps one of `refs`, which
  // are sorted by location and do not overlap.
  auto overlaps = [](const std::vector<PeReference>& refs, size_t count, uint32_t at, uint32_t width) {
    auto it = std::lower_bound(refs.begin(), refs.begin() + count, uint64_t{at} + width,
                               [](const PeReference& k, uint64_t v) { return k.location < v; });
    return it != refs.begin() && uint64_t{(it - 1)->location} + ReferenceWidth((it - 1)->kind) > at;
  };
  // DWARF offsets where no reference of kinds 1 to 4 is.
  if (dwarf) {
    const size_t exact = kept.size();
    for (const PeReference& r : FindDwarfReferences(image, bytes, *dwarf)) {
      if (!overlaps(kept, exact, r.location, 4)) kept.push_back(r);
    }
    std::inplace_merge(kept.begin(), kept.begin() + exact, kept.end(), by_location);
  }
  // Data addresses where no other reference is, scanned byte by byte (debug
  // information packs its fields without alignment); each found one is
  // skipped whole.
  const size_t found = kept.size();
  if (data_addresses) {
    const ReferenceKind kind = image.x64 ? ReferenceKind::kDataAbs64 : ReferenceKind::kDataAbs32;
    const uint32_t w = ReferenceWidth(kind);
    uint32_t lowest = UINT32_MAX;
    for (const PeSectionMap& s : image.sections) lowest = std::min(lowest, s.rva);
    const uint64_t low = image.image_base + lowest;
    std::vector<PeReference> addresses;
    for (const PeSectionMap& s : image.sections) {
      if (s.executable || uint64_t{s.offset} + s.size > bytes.size()) continue;
      for (uint32_t k = 0; k + w <= s.size;) {
        const uint8_t* p = bytes.data() + s.offset + k;
        const uint64_t v = w == 8 ? Get64(p) : Get32(p);
        if (v >= low && v - image.image_base <= UINT32_MAX &&
            image.Contains(static_cast<uint32_t>(v - image.image_base)) && !overlaps(kept, found, s.offset + k, w)) {
          addresses.push_back({s.offset + k, static_cast<uint32_t>(v - image.image_base), kind, 0});
          k += w;
        } else {
          ++k;
        }
      }
    }
    kept.insert(kept.end(), addresses.begin(), addresses.end());
    std::inplace_merge(kept.begin(), kept.begin() + found, kept.end(), by_location);
  }
  // Data RVAs only where no other reference is.
  const size_t placed = kept.size();
  for (const PeReference& r : data) {
    if (overlaps(kept, placed, r.location, 4)) continue;
    kept.push_back(r);
  }
  std::inplace_merge(kept.begin(), kept.begin() + placed, kept.end(), by_location);
  return kept;
}

}  // namespace differ
