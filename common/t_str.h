// t_str: the foundation library's growable UTF-16 string with a small inline
// block, printf-style formatting and path appending; t_errorChain: the list of
// message entries through which fallible foundation operations explain a
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>

class t_str;

// One argument of a formatting call. Arguments are captured by type, so the
// formatter never reads a value with the wrong width: integers remember their
// signedness and whether they are wider than 32 bits, texts are UTF-16.
class t_formatArg {
 public:
  enum class Kind : uint8_t { kInt, kUnsigned, kText, kPointer };

  template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  t_formatArg(T value)  // NOLINT: implicit by design
      : kind_(IsSigned<T>() ? Kind::kInt : Kind::kUnsigned), wide_(sizeof(T) > 4) {
    if constexpr (IsSigned<T>()) {
      int_ = static_cast<int64_t>(value);
    } else {
      uint_ = static_cast<uint64_t>(value);
    }
  }
  t_formatArg(const char16_t* text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  t_formatArg(std::nullptr_t) : kind_(Kind::kText), text_(nullptr) {}   // NOLINT
  // A t_str prints as its text.
  t_formatArg(const t_str& text);  // NOLINT
  t_formatArg(const void* pointer)                                         // NOLINT
      : kind_(Kind::kPointer), wide_(true), uint_(reinterpret_cast<uintptr_t>(pointer)) {}
  // Narrow text has no conversion in this formatter.
  t_formatArg(const char* text) = delete;
  t_formatArg(char* text) = delete;

  Kind kind() const { return kind_; }
  bool wide() const { return wide_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  const char16_t* text() const { return text_; }

 private:
  template <typename T>
  static constexpr bool IsSigned() {
    if constexpr (std::is_enum_v<T>) {
      return std::is_signed_v<std::underlying_type_t<T>>;
    } else {
      return std::is_signed_v<T>;
    }
  }

  Kind kind_;
  bool wide_ = false;
  union {
    int64_t int_;
    uint64_t uint_;
    const char16_t* text_;
  };
};

// The argument list of a formatting call.
using t_formatArgs = std::span<const t_formatArg>;

class t_str {
 public:
  // Bytes of the block stored inside the object: a capacity of at most 133
  // code units (132 characters and the terminator).
  static constexpr int kInlineBytes = 270;

  t_str();
  // The characters of `text` up to its NUL; null gives the empty string.
  t_str(const char16_t* text);  // NOLINT: implicit from text literals
  // `base`, then AppendPath with `child` when the child is not null.
  t_str(const char16_t* base, const char16_t* child);
  t_str(const t_str& other);
  t_str& operator=(const t_str& other);
  virtual ~t_str();

  const char16_t* Text() const { return reinterpret_cast<const char16_t*>(block_ + 4); }
  uint32_t Length() const { return length_; }
  // Code units the block holds, the terminator's slot included.
  uint32_t Capacity() const {
    uint32_t capacity;
    std::memcpy(&capacity, block_, 4);
    return capacity;
  }
  bool IsInline() const { return is_inline_ != 0; }
  // Code unit for code unit, no case folding.
  bool Equals(const t_str& other) const;
  bool Equals(const char16_t* text) const;

  // Copies the other string's text (the block is grown, never replaced).
  void Assign(const t_str& other);
  void Assign(const char16_t* text);

  // Grows the block to at least `n` code units, terminator included.
  void Reserve(uint32_t n);

  void Clear();
  // Appends `text` up to its NUL; `text` must not be null.
  void Append(const char16_t* text);
  // Appends `count` code units of `text`.
  void Append(const char16_t* text, uint32_t count);
  void Append(const t_str& text) { Append(text.Text(), text.Length()); }

  // Joins `child` as a path component with the platform separator, or, for a
  // child starting with ".", appends it as an extension unless the string
  // already ends with it (ASCII case ignored). Always true.
  bool AppendPath(const t_str& child);

  // Hands out the block for direct writes of up to `n` code units (a NUL
  // included); ReleaseBuffer recounts the length afterwards.
  char16_t* GetBuffer(uint32_t n);
  // The length becomes the index of the first NUL within the handed-out
  // count (anywhere when none was handed out). Without a NUL the string is
  // cleared and the result is false.
  bool ReleaseBuffer();

  // printf-style formatting. Conversions: %s and %ls (UTF-16 text, null prints
  // "(null)"), %d, %i, %u, %x, %X, %p (eight upper-case hexadecimal digits or
  // more for wider values), %% and, on every conversion, the flags "-" and "0"
  // and a field width.
  template <typename... Args>
  void Format(const char16_t* format, const Args&... args) {
    const t_formatArg list[] = {t_formatArg(args)..., t_formatArg(0)};
    FormatV(format, t_formatArgs(list, sizeof...(Args)));
  }
  template <typename... Args>
  void AppendFormat(const char16_t* format, const Args&... args) {
    const t_formatArg list[] = {t_formatArg(args)..., t_formatArg(0)};
    AppendFormatV(format, t_formatArgs(list, sizeof...(Args)));
  }
  // Appends the formatting of `format`; `format` must not be null.
  void AppendFormatV(const char16_t* format, t_formatArgs args);
  // Clear, then AppendFormatV.
  void FormatV(const char16_t* format, t_formatArgs args);

 private:
  char16_t* MutableText() { return reinterpret_cast<char16_t*>(block_ + 4); }
  void SetCapacity(uint32_t capacity);
  // True when a text argument points into this string's block.
  bool ArgumentsInBlock(t_formatArgs args) const;

  uint32_t length_ = 0;
  uint8_t* block_;
  alignas(4) uint8_t inline_block_[kInlineBytes];
  int16_t inline_used_ = 4;
  uint8_t is_inline_ = 1;
  int32_t buffer_limit_ = 0;
};

// A to Z folded to a to z; every other code unit unchanged.
inline char16_t FoldAsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// The first position p in text[0, count - m] where the m code units of
// `pattern` match, ASCII letters compared without regard to case; null when
// there is none or the pattern is empty or longer than `count`.
const char16_t* FindNoCase(const char16_t* text, uint32_t count, const char16_t* pattern);

// Formats into `buffer` of `capacity` code units, NUL-terminated; returns the
// number of code units written, or -1 when the result did not fit (the buffer
// then holds the first capacity - 1 code units).
int FormatTruncating(char16_t* buffer, size_t capacity, const char16_t* format, t_formatArgs args);

// Formats into a caller buffer of 128 code units. An overlong result is cut
// to 127 code units and the result is false.
template <typename... Args>
bool FormatInto128(char16_t (&buffer)[128], const char16_t* format, const Args&... args) {
  const t_formatArg list[] = {t_formatArg(args)..., t_formatArg(0)};
  return FormatTruncating(buffer, 128, format, t_formatArgs(list, sizeof...(Args))) >= 0;
}

// A chain of message entries. The caller of a fallible operation owns the
// chain; entries are appended at the end and freed together with the chain.
class t_errorChain {
 public:
  struct Entry {
    t_str text;
    Entry* next = nullptr;
  };

  t_errorChain() = default;
  t_errorChain(const t_errorChain&) = delete;
  t_errorChain& operator=(const t_errorChain&) = delete;
  ~t_errorChain();

  // Appends an empty entry and returns its text for the caller to fill.
  t_str& AddEntry();

  // Adds an entry with the formatted text and returns false, so that a
  // failing operation reports and fails in one step.
  template <typename... Args>
  bool Fail(const char16_t* format, const Args&... args) {
    AddEntry().Format(format, args...);
    return false;
  }

  // Adds "系统错误", the Windows error code in decimal, ": " and the system's
  // text for the code with its control characters turned into spaces.
  void AddSystemError(uint32_t code);

  const Entry* First() const { return first_; }
  bool Empty() const { return first_ == nullptr; }

 private:
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
};
