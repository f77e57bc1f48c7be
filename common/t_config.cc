/*
 * Holds ini-style settings in memory and moves them between files and a model of sections, keys
 * and comments. t_textReader cuts decoded text into lines, Parse turns the lines into nodes, and
 * Serialise writes the nodes back. Sections and keys sit both in hash chains, for lookup, and in
 * linked lists, which keep file order and also hold the comments. Nodes and texts come from the
 * t_heap base and are given up together by Discard, so pointers from GetValue must not be used
 * after it or after another read. Encrypted files take the same path with a cipher step around it.
 */
#include "common/t_config.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/settings_cipher.h"
#include "common/t_file.h"

namespace {

constexpr uint32_t kInitialBuckets = 16;
constexpr uint32_t kTextWriterBytes = 64 * 1024;

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// FNV-1a over code units, folded the same way as EqualsNoCase. The two must fold alike, or names
// that compare equal could land in different buckets.
uint32_t HashNoCase(const char16_t* text, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ FoldAsciiLower(text[i])) * 16777619u;
  return h;
}

// Both texts equal without regard to ASCII case; `a` has `length` code units,
// `b` is NUL-terminated.
bool EqualsNoCase(const char16_t* a, size_t length, const char16_t* b) {
  for (size_t i = 0; i < length; ++i) {
    // The NUL test stops the loop before it reads past the end of a shorter `b`.
    if (b[i] == 0 || FoldAsciiLower(a[i]) != FoldAsciiLower(b[i])) return false;
  }
  // Rejects a `b` that merely starts with `a`: "ab" does not equal "abc".
  return b[length] == 0;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

// Trims spaces, tabs and CRs from both ends of [*begin, *end).
void Trim(const char16_t** begin, const char16_t** end) {
  while (*begin < *end && IsBlank(**begin)) ++*begin;
  while (*end > *begin && IsBlank((*end)[-1])) --*end;
}

// Code units trimmed from lines: controls other than NUL, LF and CR, and space.
bool IsLineTrim(char16_t c) { return (c >= 1 && c <= 9) || c == 11 || c == 12 || (c >= 14 && c <= 32); }

}  // namespace

// ---- t_textReader ----

bool t_textReader::LoadFile(t_errorChain& chain, const t_str& path) {
  // Dropping the old text first means that after a failed load NextLine gives null, not lines of
  // the earlier file.
  text_ = t_decodedText();
  cursor_ = nullptr;
  t_fileRead file;
  if (!file.Open(chain, path)) return false;
  const uint32_t size = file.Size();
  // The 4 spare bytes are zeroed after the read, so the data ends in a NUL even for two-byte code
  // units. Widening before the addition keeps a size near 4 GiB from wrapping where size_t has 64
  // bits.
  t_byteBlock buffer = AllocateBlock(size_t(size) + 4);
  if (!buffer) {
    chain.AddEntry().Format(u"打开文件失败：内存不足或者文件大小错误\n%s", path);
    return false;
  }
  if (!file.Read(chain, buffer.get(), size)) {
    chain.AddEntry().Format(u"打开文件失败：%s", path);
    return false;
  }
  file.Close();
  std::memset(buffer.get() + size, 0, 4);
  t_decodedText decoded;
  if (!DecodeText(chain, std::move(buffer), size, &decoded)) {
    chain.AddEntry().Format(u"打开文件失败：%s", path);
    return false;
  }
  SetText(std::move(decoded));
  return true;
}

void t_textReader::SetText(t_decodedText text) {
  text_ = std::move(text);
  // Taken after the move, so that it points into the text this reader now owns.
  cursor_ = text_.text;
}

// Cuts lines in place by writing a NUL at each trimmed end, so a returned line lives as long as
// the loaded text. A blank line comes back as an empty string; null means the end.
const char16_t* t_textReader::NextLine() {
  if (!cursor_ || *cursor_ == 0) {
    cursor_ = nullptr;
    return nullptr;
  }
  char16_t* line = cursor_;
  char16_t* end = line;
  while (*end != 0 && *end != u'\n' && *end != u'\r') ++end;
  // The last line has no line break, so there is nothing to continue from.
  if (*end == 0) {
    cursor_ = nullptr;
  } else if (*end == u'\r' && end[1] == u'\n') {
    // Skipping both units makes CR LF one line end; a lone CR or LF also ends a line. The cursor
    // is set before trimming moves `end`.
    cursor_ = end + 2;
  } else {
    cursor_ = end + 1;
  }
  while (line < end && IsLineTrim(*line)) ++line;
  while (end > line && IsLineTrim(end[-1])) --end;
  *end = 0;
  return line;
}

// ---- t_config ----

t_config::t_config(uint32_t block_size, bool encrypted) : t_heap(block_size), encrypted_(encrypted) {}

t_config::~t_config() = default;

void t_config::Discard() {
  Reset();
  // The root lives in the heap just reset, so keeping the pointer would leave it dangling.
  root_ = nullptr;
}

t_config::Root* t_config::GetRoot() {
  if (root_) return root_;
  auto* root = static_cast<Root*>(Alloc(sizeof(Root)));
  auto* buckets = static_cast<Section**>(Alloc(kInitialBuckets * sizeof(Section*)));
  // root_ is set only when both allocations succeeded, so a failed call can simply be tried again.
  if (!root || !buckets) return nullptr;
  *root = Root{nullptr, nullptr, buckets, kInitialBuckets, 0};
  std::memset(buckets, 0, kInitialBuckets * sizeof(Section*));
  root_ = root;
  return root_;
}

t_config::Section* t_config::FindSection(const char16_t* name) const {
  if (!root_ || !name) return nullptr;
  size_t length = Length(name);
  uint32_t hash = HashNoCase(name, length);
  for (Section* s = root_->buckets[hash % root_->bucket_count]; s; s = s->next_in_bucket) {
    // Comparing the stored hashes first avoids most text comparisons within a chain.
    if (s->hash == hash && EqualsNoCase(name, length, s->name)) return s;
  }
  return nullptr;
}

// Finds or creates a section. A repeated header returns the existing section, so its keys join the
// first one and the spelling of the first header is kept.
t_config::Section* t_config::AddSection(const char16_t* name, size_t length) {
  Root* root = GetRoot();
  if (!root) return nullptr;
  uint32_t hash = HashNoCase(name, length);
  for (Section* s = root->buckets[hash % root->bucket_count]; s; s = s->next_in_bucket) {
    if (s->hash == hash && EqualsNoCase(name, length, s->name)) return s;
  }
  // Grows at two entries per bucket on average: with 16 buckets and 32 sections, the next new one
  // first raises the count to 64. The old array stays in the heap until Discard.
  if (root->section_count >= 2 * root->bucket_count) {
    uint32_t count = root->bucket_count * 4;
    auto* buckets = static_cast<Section**>(Alloc(count * sizeof(Section*)));
    if (!buckets) return nullptr;
    std::memset(buckets, 0, count * sizeof(Section*));
    for (uint32_t b = 0; b < root->bucket_count; ++b) {
      for (Section* s = root->buckets[b]; s;) {
        // Saved first because relinking overwrites next_in_bucket.
        Section* next = s->next_in_bucket;
        s->next_in_bucket = buckets[s->hash % count];
        buckets[s->hash % count] = s;
        s = next;
      }
    }
    root->buckets = buckets;
    root->bucket_count = count;
  }
  auto* section = static_cast<Section*>(Alloc(sizeof(Section)));
  auto* keys = static_cast<Item**>(Alloc(kInitialBuckets * sizeof(Item*)));
  auto* item = static_cast<Item*>(Alloc(sizeof(Item)));
  char16_t* copy = CopyText(name, length);
  // Everything is allocated before anything is linked, so a failure adds no half-built section to
  // the model.
  if (!section || !keys || !item || !copy) return nullptr;
  std::memset(keys, 0, kInitialBuckets * sizeof(Item*));
  *section = Section{copy, nullptr, nullptr, keys, kInitialBuckets, 0, root->buckets[hash % root->bucket_count], hash};
  // The bucket is worked out again from the current count, which the growth above may have
  // changed.
  root->buckets[hash % root->bucket_count] = section;
  ++root->section_count;
  *item = Item{copy, nullptr, section, false, nullptr, nullptr, 0};
  (root->last ? root->last->next : root->first) = item;
  root->last = item;
  return section;
}

bool t_config::SetValue(Section* section, const char16_t* key, size_t key_length, const char16_t* value,
                        size_t value_length) {
  char16_t* value_copy = nullptr;
  // Copied before the search, so running out of memory leaves an existing value as it was. A null
  // value is stored as null, which GetValue cannot tell from a missing key.
  if (value && !(value_copy = CopyText(value, value_length))) return false;
  uint32_t hash = HashNoCase(key, key_length);
  for (Item* i = section->buckets[hash % section->bucket_count]; i; i = i->next_in_bucket) {
    if (i->hash == hash && EqualsNoCase(key, key_length, i->text)) {
      // The last of several duplicates wins, but the key keeps its first position and spelling.
      i->value = value_copy;
      return true;
    }
  }
  // The same growth rule as for sections: 32 keys in 16 buckets lead to 64 buckets before the next
  // new key. File order is unaffected, since it lives in the `next` links.
  if (section->key_count >= 2 * section->bucket_count) {
    uint32_t count = section->bucket_count * 4;
    auto* buckets = static_cast<Item**>(Alloc(count * sizeof(Item*)));
    if (!buckets) return false;
    std::memset(buckets, 0, count * sizeof(Item*));
    for (uint32_t b = 0; b < section->bucket_count; ++b) {
      for (Item* i = section->buckets[b]; i;) {
        Item* next = i->next_in_bucket;
        i->next_in_bucket = buckets[i->hash % count];
        buckets[i->hash % count] = i;
        i = next;
      }
    }
    section->buckets = buckets;
    section->bucket_count = count;
  }
  auto* item = static_cast<Item*>(Alloc(sizeof(Item)));
  char16_t* key_copy = CopyText(key, key_length);
  if (!item || !key_copy) return false;
  *item = Item{key_copy, value_copy, nullptr, false, nullptr, section->buckets[hash % section->bucket_count], hash};
  section->buckets[hash % section->bucket_count] = item;
  ++section->key_count;
  (section->last ? section->last->next : section->first) = item;
  section->last = item;
  return true;
}

// Comments join only the ordered list, not the buckets, so no lookup finds them. A null section
// puts the comment at the top level, among the section headers.
bool t_config::AddComment(Section* section, const char16_t* text, size_t length) {
  Root* root = GetRoot();
  auto* item = static_cast<Item*>(Alloc(sizeof(Item)));
  char16_t* copy = CopyText(text, length);
  if (!root || !item || !copy) return false;
  *item = Item{copy, nullptr, nullptr, true, nullptr, nullptr, 0};
  // References to the list ends let one piece of code append to either list.
  Item*& first = section ? section->first : root->first;
  Item*& last = section ? section->last : root->last;
  (last ? last->next : first) = item;
  last = item;
  return true;
}

const char16_t* t_config::GetValue(const char16_t* section, const char16_t* key) const {
  const Section* s = FindSection(section);
  if (!s || !key) return nullptr;
  size_t length = Length(key);
  uint32_t hash = HashNoCase(key, length);
  for (const Item* i = s->buckets[hash % s->bucket_count]; i; i = i->next_in_bucket) {
    if (i->hash == hash && EqualsNoCase(key, length, i->text)) return i->value;
  }
  return nullptr;
}

bool t_config::SetValue(const char16_t* section, const char16_t* key, const char16_t* value) {
  if (!section || !key) return false;
  // Creates the section when it is missing, even if storing the key then fails.
  Section* s = AddSection(section, Length(section));
  return s && SetValue(s, key, Length(key), value, value ? Length(value) : 0);
}

// Replaces the whole model. Lines that do not fit the format are skipped; false means that an
// allocation failed, and the nodes made so far remain until the caller discards them.
bool t_config::Parse(t_textReader& reader) {
  Discard();
  Section* current = nullptr;
  while (const char16_t* line = reader.NextLine()) {
    // Blank lines are not kept; Serialise puts its own between sections.
    if (*line == 0) continue;
    const char16_t* end = line + Length(line);
    if (*line == u';') {
      while (end > line && IsBlank(end[-1])) --end;
      // The text keeps its leading semicolon, so Serialise can write it back unchanged.
      if (!AddComment(current, line, size_t(end - line))) return false;
      continue;
    }
    if (*line == u'[') {
      const char16_t* name = line + 1;
      while (name < end && IsBlank(*name)) ++name;
      const char16_t* close = name;
      while (close < end && *close != u']') ++close;
      const char16_t* name_end = close;
      while (name_end > name && IsBlank(name_end[-1])) --name_end;
      // A header without "]" or with an empty name closes the current section: the keys below it
      // are dropped until the next good header, and comments go to the top level. Text after "]"
      // is ignored.
      if (close == end || name_end == name) {
        current = nullptr;
        continue;
      }
      current = AddSection(name, size_t(name_end - name));
      if (!current) return false;
      continue;
    }
    if (!current) continue;  // outside a section: dropped
    // The first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c".
    const char16_t* equals = line;
    while (equals < end && *equals != u'=') ++equals;
    if (equals == end) continue;
    const char16_t *key = line, *key_end = equals;
    Trim(&key, &key_end);
    // "=x" has no key and is dropped, whereas "x=" is kept with an empty value.
    if (key == key_end) continue;
    const char16_t *value = equals + 1, *value_end = end;
    Trim(&value, &value_end);
    if (!SetValue(current, key, size_t(key_end - key), value, size_t(value_end - value))) return false;
  }
  return true;
}

void t_config::Serialise(t_fileTextWrite& out) const {
  if (!root_) return;
  uint32_t index = 0;
  for (const Item* item = root_->first; item; item = item->next, ++index) {
    if (item->comment) {
      out.Append(item->text).Append(u"\r\n");
      continue;
    }
    if (!item->section) continue;
    // The index counts top-level comments too, so a blank line precedes every section except one
    // that opens the file.
    if (index > 0) out.Append(u"\r\n");
    out.Append(u"[").Append(item->text).Append(u"]\r\n");
    for (const Item* entry = item->section->first; entry; entry = entry->next) {
      if (entry->comment) {
        out.Append(entry->text).Append(u"\r\n");
      } else {
        out.Append(entry->text).Append(u"=").Append(entry->value).Append(u"\r\n");
      }
    }
  }
}

bool t_config::ReadConfig(t_errorChain& chain, const t_str& path) {
  Discard();
  bool ok = encrypted_ ? ReadEncrypted(chain, path) : ReadPlain(chain, path);
  // A failure part way through would otherwise leave some of the sections behind, looking like a
  // complete file.
  if (!ok) Discard();
  return ok;
}

bool t_config::ReadPlain(t_errorChain& chain, const t_str& path) {
  t_textReader reader;
  if (!reader.LoadFile(chain, path)) {
    chain.AddEntry().Append(u"无法解析ini文件");
    return false;
  }
  return Parse(reader);
}

bool t_config::ReadEncrypted(t_errorChain& chain, const t_str& path) {
  t_fileRead file;
  if (!file.Open(chain, path)) {
    chain.AddEntry().Append(u"无法打开ini文件");
    return false;
  }
  const uint32_t size = file.Size();
  t_byteBlock data = AllocateBlock(size_t(size) + 1);
  if (!data) {
    chain.AddEntry().Append(u"无法读取ini文件:分配内存失败");
    return false;
  }
  // An empty file skips the read and fails later in DecipherSettings, which needs at least two
  // blocks.
  if (size != 0 && !file.Read(chain, data.get(), size)) {
    chain.AddEntry().Append(u"无法读取ini文件");
    return false;
  }
  data[size] = 0;
  file.Close();

  // Line breaks at the end would spoil the length check of DecipherSettings: 64 characters and a
  // CR LF make 66, not a multiple of 4.
  size_t length = size;
  while (length > 0 && (data[length - 1] == '\r' || data[length - 1] == '\n')) --length;
  std::vector<uint8_t> plain;
  t_byteBlock buffer;
  t_decodedText decoded;
  // The order matters, because the size of the second buffer is known only after deciphering.
  bool ok = DecipherSettings(reinterpret_cast<const char*>(data.get()), length, &plain) &&
            (buffer = AllocateBlock(plain.size() + 4)) != nullptr;
  if (ok) {
    if (!plain.empty()) std::memcpy(buffer.get(), plain.data(), plain.size());
    std::memset(buffer.get() + plain.size(), 0, 4);
    // The decoder's own entries are replaced by the one entry below.
    t_errorChain decoding;
    // The deciphered bytes go through the same decoder as a plain file, with the same 4 zero bytes
    // behind them.
    ok = DecodeText(decoding, std::move(buffer), uint32_t(plain.size()), &decoded);
  }
  if (ok) {
    t_textReader reader;
    reader.SetText(std::move(decoded));
    ok = Parse(reader);
  }
  if (!ok) chain.AddEntry().Append(u"无法解析ini文件");
  return ok;
}

bool t_config::WriteConfig(t_errorChain& chain, const t_str& path) {
  if (encrypted_) return WriteEncrypted(chain, path);
  t_fileTextWrite text(kTextWriterBytes);
  Serialise(text);
  return text.Save(chain, path);
}

bool t_config::WriteEncrypted(t_errorChain& chain, const t_str& path) {
  t_fileTextWrite text(kTextWriterBytes);
  Serialise(text);
  // A writer that ran out of memory holds only the start of the model.
  if (text.OutOfMemory()) return chain.Fail(u"保存ini文件失败:内存分配失败");
  // Length() is halved here to turn bytes into UTF-16 code units.
  const size_t units = text.Length() / 2;
  std::vector<char16_t> terminated;
  std::vector<char> converted;
  try {
    terminated.assign(text.Text(), text.Text() + units);
    terminated.push_back(0);
    // Code page 936 takes at most two bytes per code unit, so 3 units need up to 6 bytes and one
    // for the NUL.
    converted.resize(2 * units + 1);
  } catch (const std::bad_alloc&) {
    return chain.Fail(u"保存ini文件失败:内存分配失败");
  }
  int count = WideToCp936(terminated.data(), converted.data(), int(converted.size()));
  // The count includes the NUL, so an empty model gives 1 and only a failed conversion gives 0.
  if (count == 0) return chain.Fail(u"保存ini文件失败:转换失败");
  std::string encoded;
  // One less than the count leaves the NUL out of the encrypted text.
  if (!EncipherSettings(reinterpret_cast<const uint8_t*>(converted.data()), size_t(count - 1), &encoded)) {
    return chain.Fail(u"保存ini文件失败:加密失败");
  }
  // Through the safe save: a failed write leaves the earlier file readable
  // instead of a cut base64 text that no longer deciphers.
  t_fileBufWrite image;
  return image.Write(chain, encoded.data(), uint32_t(encoded.size())) && image.SaveTo(chain, path);
}
