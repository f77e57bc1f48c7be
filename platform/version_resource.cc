/*
 * Reads a version resource's tree of nested blocks once and answers string queries from the
 * result. ReadBlock decodes one block and confines it to its parent, ForEachChild walks siblings,
 * and Parse nests these walks from the root down to single strings. Offsets count from the start
 * of the data, which is also what the 4-byte alignment refers to. The parsed object holds copies,
 * so the input need not outlive Parse.
 */
#include "platform/version_resource.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

constexpr size_t kBlockHeaderSize = 6;
constexpr uint16_t kTextType = 1;

// After ReadBlock, value_offset and children_offset are at most end, and end lies within the data.
struct Block {
  std::u16string key;
  size_t value_offset = 0;
  size_t value_bytes = 0;  // as the header counts it, cut at the block's end
  uint16_t value_length = 0;
  uint16_t type = 0;
  size_t children_offset = 0;
  size_t end = 0;
};

// Does no bounds check: the caller must know that at + 1 is inside the data, or at + 3 for Get32.
uint16_t Get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{Get16(d, at)} | uint32_t{Get16(d, at + 2)} << 16;
}

size_t AlignUp4(size_t v) { return (v + 3) & ~size_t{3}; }

// Reads the block at `offset`, which must end by `limit`.
std::optional<Block> ReadBlock(std::span<const uint8_t> d, size_t offset, size_t limit) {
  // The first test must come first, since limit - offset is unsigned and would wrap.
  if (offset > limit || limit - offset < kBlockHeaderSize) return std::nullopt;
  const size_t length = Get16(d, offset);
  if (length < kBlockHeaderSize) return std::nullopt;
  Block b;
  b.end = offset + std::min(length, limit - offset);
  b.value_length = Get16(d, offset + 2);
  b.type = Get16(d, offset + 4);
  size_t at = offset + kBlockHeaderSize;
  for (;; at += 2) {
    // Cannot wrap: the block holds at least its header, and at moves by 2 only after two bytes
    // were found.
    if (b.end - at < 2) return std::nullopt;  // key without its NUL
    const char16_t c = Get16(d, at);
    if (c == 0) break;
    b.key.push_back(c);
  }
  // For the root key "VS_VERSION_INFO" at offset 0 the NUL is at 36, so the value starts at 38
  // rounded up to 40.
  b.value_offset = std::min(AlignUp4(at + 2), b.end);
  // The header counts a text value in UTF-16 units and a binary one in bytes: a length of 5 claims
  // 10 bytes for text.
  const size_t claimed = b.type == kTextType ? size_t{b.value_length} * 2 : b.value_length;
  b.value_bytes = std::min(claimed, b.end - b.value_offset);
  b.children_offset = std::min(AlignUp4(b.value_offset + b.value_bytes), b.end);
  return b;
}

// Calls `visit` for each child block of `parent`.
template <typename Visit>
void ForEachChild(std::span<const uint8_t> d, const Block& parent, Visit visit) {
  size_t at = parent.children_offset;
  while (at < parent.end) {
    std::optional<Block> child = ReadBlock(d, at, parent.end);
    if (!child) return;
    visit(*child);
    at = AlignUp4(child->end);  // a block is at least its header long, so this advances
  }
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Reads up to the NUL or the block's end and not to value_bytes, so a value length that is too
// small does not shorten the text.
std::u16string TextValue(std::span<const uint8_t> d, const Block& b) {
  std::u16string text;
  if (b.value_length == 0) return text;
  for (size_t at = b.value_offset; b.end - at >= 2; at += 2) {
    const char16_t c = Get16(d, at);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

std::optional<VersionResource> VersionResource::Parse(std::span<const uint8_t> data) {
  std::optional<Block> root = ReadBlock(data, 0, data.size());
  // Unlike the keys below, this one must match in exact case.
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  VersionResource resource;
  // VS_FIXEDFILEINFO: signature, struct version, then the four version words.
  constexpr size_t kFixedFileInfoSize = 52;
  // The size test comes first and covers the reads below, which end at byte 24 of the value.
  if (root->value_bytes >= kFixedFileInfoSize &&
      Get32(data, root->value_offset) == 0xFEEF04BD) {
    resource.fixed_ = FixedFileInfo{
        Get32(data, root->value_offset + 8), Get32(data, root->value_offset + 12),
        Get32(data, root->value_offset + 16), Get32(data, root->value_offset + 20)};
  }
  ForEachChild(data, *root, [&](const Block& info) {
    if (EqualsIgnoringAsciiCase(info.key, u"StringFileInfo")) {
      ForEachChild(data, info, [&](const Block& table) {
        StringTable parsed{table.key, {}};
        ForEachChild(data, table, [&](const Block& string) {
          parsed.strings.emplace_back(string.key, TextValue(data, string));
        });
        resource.tables_.push_back(std::move(parsed));
      });
    } else if (EqualsIgnoringAsciiCase(info.key, u"VarFileInfo")) {
      ForEachChild(data, info, [&](const Block& var) {
        // Once a Translation block has given entries, later ones are ignored.
        if (!resource.translations_.empty() || !EqualsIgnoringAsciiCase(var.key, u"Translation")) {
          return;
        }
        // An incomplete pair at the end is dropped: 10 bytes give two entries.
        for (size_t i = 0; i + 4 <= var.value_bytes; i += 4) {
          resource.translations_.push_back(
              {Get16(data, var.value_offset + i), Get16(data, var.value_offset + i + 2)});
        }
      });
    }
  });
  return resource;
}

std::optional<std::u16string> VersionResource::QueryString(uint16_t language, uint16_t code_page,
                                                           std::u16string_view name) const {
  char key[16];
  // Each 16-bit number gives exactly four digits: 0x0409 and 1200 make "040904b0".
  std::snprintf(key, sizeof key, "%04x%04x", language, code_page);
  const std::u16string wanted(key, key + 8);
  for (const StringTable& table : tables_) {
    if (!EqualsIgnoringAsciiCase(table.key, wanted)) continue;
    for (const auto& [string_name, value] : table.strings) {
      if (EqualsIgnoringAsciiCase(string_name, name)) return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace platform
