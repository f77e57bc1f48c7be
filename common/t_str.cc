/*
 * Backs t_str, a growable UTF-16 string, with the printf-like formatter that writes into it, and
 * t_errorChain, a list of messages built from such strings. A string's text sits behind a
 * four-byte capacity in one block, inside the object while that fits kInlineBytes and on the heap
 * afterwards. Reserve makes room, so writers call it before adding text and then set length_ and
 * the terminator. Formatting tries the free space with FormatTruncating and repeats with a doubled
 * window until the result fits. GetBuffer hands the raw text out, and ReleaseBuffer must follow to
 * bring length_ up to date.
 */
#include "common/t_str.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_path.h"
#include "common/allocator.h"
#include "platform/win_error.h"

namespace {

using BlockAllocator = common::allocator<uint8_t>;

constexpr char16_t kSeparator = base::kPathSeparator;

uint32_t TextLength(const char16_t* text) {
  const char16_t* end = text;
  while (*end != 0) ++end;
  return static_cast<uint32_t>(end - text);
}

bool EqualNoCase(const char16_t* a, const char16_t* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (FoldAsciiLower(a[i]) != FoldAsciiLower(b[i])) return false;
  }
  return true;
}

// Growing a string has no failure path: running out of memory ends the process
// instead of leaving a string whose block is gone.
uint8_t* CheckedBlock(uint8_t* block) {
  if (block == nullptr) std::abort();
  return block;
}

// A conversion the formatter does not know is a programming error: debug
// builds stop on it, release builds copy the directive through unchanged.
void RefuseDirective(const char* why) {
  (void)why;
  assert(!"unsupported format directive" && why);
}

// Collects formatted output into a caller buffer, remembering truncation.
class Output {
 public:
  // The capacity must be at least 1, as one unit is held back for the terminator. Filling the
  // buffer exactly is no truncation: with capacity 4, "abc" fits and a fourth character sets
  // truncated_.
  Output(char16_t* buffer, size_t capacity) : buffer_(buffer), limit_(capacity - 1) {}

  bool full() const { return truncated_; }
  size_t size() const { return size_; }

  void Put(char16_t c) {
    if (size_ < limit_) {
      buffer_[size_++] = c;
    } else {
      truncated_ = true;
    }
  }
  void Put(const char16_t* text, size_t count) {
    for (size_t i = 0; i < count && !truncated_; ++i) Put(text[i]);
  }
  void Repeat(char16_t c, size_t count) {
    for (size_t i = 0; i < count && !truncated_; ++i) Put(c);
  }
  void Terminate() { buffer_[size_] = 0; }

 private:
  char16_t* buffer_;
  size_t limit_;
  size_t size_ = 0;
  bool truncated_ = false;
};

struct Directive {
  bool left = false;
  bool zero = false;
  size_t width = 0;
};

// Writes `body` (with an optional sign in front) padded to the directive's width.
void PutField(Output* out, const Directive& d, char16_t sign, const char16_t* body, size_t count,
              bool numeric) {
  // For -42 in width 5, used is 3 and pad 2, giving "  -42" plain, "-0042" with zero and "-42  "
  // with left, which wins when both flags are set.
  size_t used = count + (sign != 0 ? 1 : 0);
  size_t pad = d.width > used ? d.width - used : 0;
  if (d.left) {
    if (sign != 0) out->Put(sign);
    out->Put(body, count);
    out->Repeat(u' ', pad);
  } else if (d.zero && numeric) {
    if (sign != 0) out->Put(sign);
    out->Repeat(u'0', pad);
    out->Put(body, count);
  } else {
    out->Repeat(u' ', pad);
    if (sign != 0) out->Put(sign);
    out->Put(body, count);
  }
}

// Digits of `value` in `base`, written backwards from the end of `digits`;
// returns the first digit.
char16_t* Digits(uint64_t value, unsigned base, bool upper, size_t min_digits, char16_t* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop runs at least once, so 0 yields "0". Nothing is terminated, and the caller takes the
  // length as end minus the result. With min_digits 8, 0x1F gives 0000001F in upper case.
  char16_t* p = end;
  size_t n = 0;
  do {
    *--p = static_cast<char16_t>(set[value % base]);
    value /= base;
    ++n;
  } while (value != 0 || n < min_digits);
  return p;
}

// An argument that is not wide is cut to 32 bits before its sign is read, so an unsigned
// 0xFFFFFFFF comes out as -1.
int64_t SignedValue(const t_formatArg& arg) {
  if (arg.kind() == t_formatArg::Kind::kInt) {
    return arg.wide() ? arg.int_value() : static_cast<int32_t>(arg.int_value());
  }
  return arg.wide() ? static_cast<int64_t>(arg.uint_value())
                    : static_cast<int32_t>(static_cast<uint32_t>(arg.uint_value()));
}

uint64_t UnsignedValue(const t_formatArg& arg) {
  if (arg.kind() == t_formatArg::Kind::kInt) {
    uint64_t v = static_cast<uint64_t>(arg.int_value());
    return arg.wide() ? v : static_cast<uint32_t>(v);
  }
  return arg.wide() ? arg.uint_value() : static_cast<uint32_t>(arg.uint_value());
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatting

int FormatTruncating(char16_t* buffer, size_t capacity, const char16_t* format, t_formatArgs args) {
  assert(format != nullptr);
  // The result is the length without the terminator, or -1 when something was cut off or there is
  // no room at all; in the cut case the buffer still holds the terminated beginning.
  if (capacity == 0) return -1;
  Output out(buffer, capacity);
  size_t next_arg = 0;
  static const char16_t kNull[] = u"(null)";

  const char16_t* p = format;
  while (*p != 0 && !out.full()) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    const char16_t* start = p++;
    if (*p == u'%') {
      out.Put(u'%');
      ++p;
      continue;
    }
    Directive d;
    // Zeros in front of the width are taken here as flags, so "%08d" sets zero and leaves 8 as the
    // width.
    for (;; ++p) {
      if (*p == u'-') {
        d.left = true;
      } else if (*p == u'0') {
        d.zero = true;
      } else {
        break;
      }
    }
    while (*p >= u'0' && *p <= u'9') d.width = d.width * 10 + (*p++ - u'0');
    // Arguments carry their own width, so "l" and "ll" change nothing.
    if (*p == u'l') {
      ++p;
      if (*p == u'l') ++p;
    }
    char16_t conv = *p;
    bool known = conv == u's' || conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x' ||
                 conv == u'X' || conv == u'p';
    if (!known) {
      RefuseDirective("conversion not supported by t_str formatting");
      // Copy the directive through as written.
      if (conv != 0) ++p;
      // No argument is consumed. "%5.2f" stops at the dot: "%5." is copied and "2f" follows as
      // ordinary text. A format ending inside a directive leaves p on the terminator, which ends
      // the loop.
      out.Put(start, static_cast<size_t>(p - start));
      continue;
    }
    ++p;
    const t_formatArg* arg = nullptr;
    if (next_arg < args.size()) {
      arg = &args[next_arg++];
    } else {
      RefuseDirective("more conversions than arguments");
    }

    char16_t digits[24];
    char16_t* end = digits + 24;
    if (conv == u's') {
      const char16_t* text = nullptr;
      if (arg != nullptr && arg->kind() == t_formatArg::Kind::kText) {
        text = arg->text();
      } else if (arg != nullptr) {
        RefuseDirective("%s needs a UTF-16 text argument");
      }
      if (text == nullptr) text = kNull;
      PutField(&out, d, 0, text, TextLength(text), false);
      continue;
    }
    bool numeric = arg != nullptr && arg->kind() != t_formatArg::Kind::kText;
    if (arg != nullptr && !numeric) RefuseDirective("numeric conversion given a text argument");
    t_formatArg zero(0);
    const t_formatArg& value = numeric ? *arg : zero;
    if (conv == u'd' || conv == u'i') {
      int64_t v = SignedValue(value);
      // Negated in unsigned arithmetic, because the smallest int64_t has no positive counterpart
      // in its own type.
      uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      char16_t* first = Digits(magnitude, 10, false, 1, end);
      PutField(&out, d, v < 0 ? u'-' : 0, first, static_cast<size_t>(end - first), true);
    } else if (conv == u'p') {
      char16_t* first = Digits(UnsignedValue(value), 16, true, 8, end);
      PutField(&out, d, 0, first, static_cast<size_t>(end - first), true);
    } else {
      unsigned base = conv == u'u' ? 10 : 16;
      char16_t* first = Digits(UnsignedValue(value), base, conv == u'X', 1, end);
      PutField(&out, d, 0, first, static_cast<size_t>(end - first), true);
    }
  }
  if (!out.full() && next_arg < args.size()) RefuseDirective("more arguments than conversions");
  out.Terminate();
  return out.full() ? -1 : static_cast<int>(out.size());
}

// ---------------------------------------------------------------------------
// t_str

t_str::t_str() : block_(inline_block_) {
  // Zeroes the capacity field, which Reserve reads first; it then sees 0 and picks 16 units, 36
  // bytes with the field.
  std::memset(inline_block_, 0, 4);
  Reserve(1);
  MutableText()[0] = 0;
}

t_str::t_str(const char16_t* text) : t_str() {
  if (text != nullptr) Assign(text);
}

t_str::t_str(const char16_t* base, const char16_t* child) : t_str(base) {
  if (child != nullptr) AppendPath(t_str(child));
}

t_str::t_str(const t_str& other) : t_str() { Assign(other); }

t_str& t_str::operator=(const t_str& other) {
  Assign(other);
  return *this;
}

t_str::~t_str() {
  if (!IsInline()) BlockAllocator::Deallocate(block_);
}

void t_str::SetCapacity(uint32_t capacity) { std::memcpy(block_, &capacity, 4); }

bool t_str::Equals(const t_str& other) const {
  return length_ == other.length_ &&
         std::memcmp(Text(), other.Text(), (length_ + 1) * sizeof(char16_t)) == 0;
}

bool t_str::Equals(const char16_t* text) const {
  if (text == nullptr) return false;
  uint32_t n = TextLength(text);
  return n == length_ && std::memcmp(Text(), text, n * sizeof(char16_t)) == 0;
}

void t_str::Assign(const t_str& other) {
  if (&other == this) return;
  Reserve(other.length_ + 1);
  std::memcpy(MutableText(), other.Text(), (other.length_ + 1) * sizeof(char16_t));
  length_ = other.length_;
}

void t_str::Assign(const char16_t* text) {
  if (text == nullptr) {
    Clear();
    return;
  }
  // The range includes the terminator. memcpy must not be given overlapping ranges, so the tail is
  // taken out into a copy first.
  if (text >= Text() && text <= Text() + length_) {  // a tail of this string
    t_str copy(text);
    Assign(copy);
    return;
  }
  uint32_t n = TextLength(text);
  Reserve(n + 1);
  std::memcpy(MutableText(), text, (n + 1) * sizeof(char16_t));
  length_ = n;
}

void t_str::Reserve(uint32_t n) {
  uint32_t capacity = Capacity();
  if (capacity >= n) return;
  // Doubles and adds 16, in multiples of 16: 16 grows to 48, then 112. The mask keeps 16 bits, so
  // for large strings the candidate falls below n and the exact n is used: a capacity of 40000
  // gives 14480.
  uint32_t candidate = (2 * capacity + 16) & 0xFFF0;
  uint32_t new_capacity = candidate > n ? candidate : n;
  size_t new_size = 2 * static_cast<size_t>(new_capacity) + 4;
  if (!IsInline()) {
    block_ = CheckedBlock(BlockAllocator::Reallocate(block_, new_size));
  } else if (new_size > static_cast<size_t>(kInlineBytes)) {
    uint8_t* heap = CheckedBlock(BlockAllocator::Allocate(new_size));
    std::memcpy(heap, inline_block_, static_cast<size_t>(inline_used_));
    block_ = heap;
    is_inline_ = 0;
  } else {
    inline_used_ = static_cast<int16_t>(new_size);
  }
  SetCapacity(new_capacity);
}

void t_str::Clear() {
  buffer_limit_ = 0;
  length_ = 0;
  MutableText()[0] = 0;
}

void t_str::Append(const char16_t* text) {
  assert(text != nullptr);
  Append(text, TextLength(text));
}

void t_str::Append(const char16_t* text, uint32_t count) {
  if (count == 0) return;
  // Keeps length_ + count + 1 from wrapping to a small number that would pass the capacity test.
  if (count > UINT32_MAX - 1 - length_) std::abort();  // beyond any block's capacity
  uint32_t needed = length_ + count + 1;
  uint32_t capacity = Capacity();
  if (needed > capacity) {
    // The text may be a part of this string, whose block can move while growing.
    const char16_t* own = Text();
    if (text >= own && text < own + capacity) {
      size_t offset = static_cast<size_t>(text - own);
      Reserve(needed);
      text = Text() + offset;
    } else {
      Reserve(needed);
    }
  }
  std::memmove(MutableText() + length_, text, count * sizeof(char16_t));
  length_ += count;
  // Written last, as count may end in the middle of the source text and, on a self-append, the
  // move has overwritten the old terminator.
  MutableText()[length_] = 0;
}

bool t_str::AppendPath(const t_str& child) {
  // Appending the separator would lengthen child as well if it were this string.
  if (&child == this) {
    t_str copy(child);
    return AppendPath(copy);
  }
  // A child beginning with a dot is treated as a suffix and gets no separator: "a" plus ".txt"
  // gives "a.txt", and "a.TXT" stays as it is. The string must be longer than the suffix to count
  // as having it, so ".txt" plus ".txt" doubles it.
  if (child.length_ > 0 && child.Text()[0] == u'.') {
    if (length_ > child.length_ &&
        EqualNoCase(Text() + length_ - child.length_, child.Text(), child.length_)) {
      return true;
    }
    Append(child);
    return true;
  }
  // An empty string gets a separator too, and an empty child leaves a trailing one.
  if (length_ == 0 || Text()[length_ - 1] != kSeparator) {
    const char16_t separator[] = {kSeparator, 0};
    Append(separator, 1);
  }
  Append(child);
  return true;
}

char16_t* t_str::GetBuffer(uint32_t n) {
  // The size n counts the terminator. length_ stays stale until ReleaseBuffer, and the pointer is
  // lost if the string grows in between.
  buffer_limit_ = static_cast<int32_t>(n);
  Reserve(n);
  return MutableText();
}

bool t_str::ReleaseBuffer() {
  // Searches the n units given out, or the whole capacity without a pending GetBuffer. With no
  // zero there the text has no end, so the string is emptied and false returned.
  uint32_t limit = buffer_limit_ > 0 ? static_cast<uint32_t>(buffer_limit_) : Capacity();
  if (limit > Capacity()) limit = Capacity();
  buffer_limit_ = 0;
  const char16_t* text = Text();
  for (uint32_t i = 0; i < limit; ++i) {
    if (text[i] == 0) {
      length_ = i;
      return true;
    }
  }
  Clear();
  return false;
}

bool t_str::ArgumentsInBlock(t_formatArgs args) const {
  const char16_t* own = Text();
  for (const t_formatArg& arg : args) {
    if (arg.kind() == t_formatArg::Kind::kText && arg.text() >= own &&
        arg.text() < own + Capacity()) {
      return true;
    }
  }
  return false;
}

void t_str::FormatV(const char16_t* format, t_formatArgs args) {
  if (ArgumentsInBlock(args)) {
    t_str result;
    result.AppendFormatV(format, args);
    Assign(result);
    return;
  }
  Clear();
  AppendFormatV(format, args);
}

void t_str::AppendFormatV(const char16_t* format, t_formatArgs args) {
  assert(format != nullptr);
  if (ArgumentsInBlock(args)) {
    // Formatting works in this string's block; a text argument that lives
    // there would be moved or overwritten, so format a copy.
    t_str result;
    result.AppendFormatV(format, args);
    Append(result);
    return;
  }
  // The window counts the terminator. With capacity 16 and length_ 10 the free 6 units are raised
  // to 16; if the text is cut, the next try has 32. length_ moves only on success, so each try
  // starts at the same place.
  uint32_t window = Capacity() - length_;
  if (window < 16) window = 16;
  for (;;) {
    Reserve(length_ + window);
    int written = FormatTruncating(MutableText() + length_, window, format, args);
    if (written >= 0) {
      length_ += static_cast<uint32_t>(written);
      MutableText()[length_] = 0;
      return;
    }
    if (window > (UINT32_MAX - length_) / 2) std::abort();  // beyond any block's capacity
    window *= 2;
  }
}

// Keeps a pointer into the string, so the argument must not be used after the string has grown or
// gone.
t_formatArg::t_formatArg(const t_str& text) : kind_(Kind::kText), text_(text.Text()) {}

// ---------------------------------------------------------------------------
// Helpers

const char16_t* FindNoCase(const char16_t* text, uint32_t count, const char16_t* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  uint32_t m = TextLength(pattern);
  // An empty pattern matches nothing. The searched text is bounded by count and needs no
  // terminator.
  if (m == 0 || m > count) return nullptr;
  for (uint32_t p = 0; p + m <= count; ++p) {
    if (EqualNoCase(text + p, pattern, m)) return text + p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// t_errorChain

t_errorChain::~t_errorChain() {
  Entry* entry = first_;
  while (entry != nullptr) {
    Entry* next = entry->next;
    delete entry;
    entry = next;
  }
}

// Every entry is its own node, so the returned reference stays valid while further entries are
// added; the chain frees it.
t_str& t_errorChain::AddEntry() {
  Entry* entry = new Entry;
  if (last_ == nullptr) {
    first_ = entry;
  } else {
    last_->next = entry;
  }
  last_ = entry;
  return entry->text;
}

void t_errorChain::AddSystemError(uint32_t code) {
  t_str& entry = AddEntry();
  std::u16string text = platform::WinErrorText(code);
  if (text.empty()) {
    if (code == 12002) {
      entry.Format(u"系统错误%d: 网络连接超时", code);
    } else {
      entry.Format(u"系统错误%d", code);
    }
    return;
  }
  // The system's message texts end with a line break, which, like every
  // other control character in them, becomes a space.
  text += u"\r\n";
  for (char16_t& c : text) {
    if (c >= 1 && c <= 31) c = u' ';
  }
  entry.Format(u"系统错误%d: %s", code, text.c_str());
}
