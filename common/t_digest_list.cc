#include "common/t_digest_list.h"

#include <cstdint>

#include "common/md5.h"

namespace {

constexpr size_t kDigestUnits = 32;

std::u16string FoldedDigest(const char16_t* text, size_t max_units) {
  std::u16string out;
  for (size_t i = 0; i < max_units && text[i]; ++i) out.push_back(FoldAsciiLower(text[i]));
  return out;
}

// The integer at the start of a text as _wtoi reads it: blanks, a sign, then
// decimal digits up to the first other character; 0 without digits. Values
// beyond the int range stop at its bounds.
int64_t LeadingInteger(const char16_t* text) {
  while (*text == u' ' || (*text >= u'\t' && *text <= u'\r')) ++text;
  bool negative = *text == u'-';
  if (*text == u'-' || *text == u'+') ++text;
  int64_t value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    value = value * 10 + (*text - u'0');
    if (value > INT32_MAX) value = INT32_MAX + int64_t(negative);
  }
  return negative ? -value : value;
}

// The index i of a key spelled "md5_" followed by i as "%d" writes it (no sign,
// no leading zeros), or -1.
int64_t DigestKeyIndex(const char16_t* key) {
  static constexpr char16_t kPrefix[] = u"md5_";
  for (int i = 0; i < 4; ++i) {
    if (FoldAsciiLower(key[i]) != kPrefix[i]) return -1;
  }
  const char16_t* digits = key + 4;
  if (*digits < u'0' || *digits > u'9' || (digits[0] == u'0' && digits[1] != 0)) return -1;
  int64_t value = 0;
  for (; *digits; ++digits) {
    if (*digits < u'0' || *digits > u'9') return -1;
    value = value * 10 + (*digits - u'0');
    if (value > INT32_MAX) return -1;
  }
  return value;
}

}  // namespace

t_digestList::t_digestList() : config_(t_config::kBlockSize, true) {}

void t_digestList::Load(const t_str& path) {
  path_.Assign(path);
  loaded_ = false;
  digests_.clear();
  if (path.Length() == 0) return;
  t_errorChain discarded;
  loaded_ = config_.ReadConfig(discarded, path);
  if (!loaded_) return;
  const char16_t* count_text = config_.GetValue(u"BLACK", u"count");
  const int64_t count = count_text ? LeadingInteger(count_text) : 0;
  if (count <= 0) return;
  // The keys md5_0 to md5_(count - 1) that are present: found by walking the
  // section's keys, so a huge count costs nothing.
  config_.ForEachKey(u"BLACK", [&](const char16_t* key, const char16_t* value) {
    int64_t index = DigestKeyIndex(key);
    if (index >= 0 && index < count && value) digests_.insert(FoldedDigest(value, kDigestUnits));
  });
}

bool t_digestList::Contains(const t_str& file) const {
  if (!loaded_ || file.Length() == 0 || digests_.empty()) return false;
  uint8_t digest[kMd5DigestSize];
  return Md5OfFile(file, digest) && Listed(digest);
}

bool t_digestList::Contains(base::File& file) const {
  if (!loaded_ || digests_.empty()) return false;
  uint8_t digest[kMd5DigestSize];
  return Md5OfOpenFile(file, digest) && Listed(digest);
}

bool t_digestList::Listed(const uint8_t digest[kMd5DigestSize]) const {
  t_str text;
  Md5Text(text, digest);
  return digests_.count(FoldedDigest(text.Text(), text.Length())) != 0;
}
