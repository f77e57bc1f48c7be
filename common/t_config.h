// Settings files in an ini-like text format: "[section]" headers, key=value
// lines and ";" comment lines. t_config holds one file as a model whose texts
// and nodes all live in its arena. A file is plain UTF-16 text (FF FE), or,
// for a model made encrypted, code page 936 text enciphered and carried in
// base64.
#pragma once

#include <cstdint>

#include "common/t_heap.h"
#include "common/t_str.h"
#include "common/text_codec.h"

class t_fileTextWrite;

// Reads a text file line by line.
class t_textReader {
 public:
  // Reads the whole file and decodes it by its byte-order mark.
  bool LoadFile(t_errorChain& chain, const t_str& path);
  // Takes over a decoded text.
  void SetText(t_decodedText text);
  // The next line without its line break and with blanks and control
  // characters trimmed from both ends; null at the end of the text. The line
  // lives in the reader's text until the next load.
  const char16_t* NextLine();

 private:
  t_decodedText text_;
  char16_t* cursor_ = nullptr;
};

class t_config : public common::t_heap {
 public:
  // The block size the product's settings models use.
  static constexpr uint32_t kBlockSize = 0x8000;

  t_config(uint32_t block_size, bool encrypted);
  ~t_config() override;

  // The value, or null when there is no such section or key (or the value
  // itself is null). Sections and keys are matched without regard to ASCII case.
  const char16_t* GetValue(const char16_t* section, const char16_t* key) const;
  // Creates the section when missing (after the others); replaces an existing
  // key's value in place or appends the key. False when memory runs out.
  bool SetValue(const char16_t* section, const char16_t* key, const char16_t* value);

  // Replaces the model by the file's; on failure the model is empty.
  bool ReadConfig(t_errorChain& chain, const t_str& path);
  // Writes the model (an empty one if none) through the safe save: a failed
  // write leaves the file as it was. The model stays as it is.
  bool WriteConfig(t_errorChain& chain, const t_str& path);

  // The model as file text, every line ending in CR LF.
  void Serialise(t_fileTextWrite& out) const;
  // Replaces the model by the one read from `reader`'s lines.
  bool Parse(t_textReader& reader);

  // The keys of a section in file order (for lookups over a whole section).
  template <typename Visit>
  void ForEachKey(const char16_t* section, Visit visit) const;

  struct Item;
  struct Section;
  struct Root;

 private:
  Root* GetRoot();
  Section* FindSection(const char16_t* name) const;
  Section* AddSection(const char16_t* name, size_t length);
  bool SetValue(Section* section, const char16_t* key, size_t key_length, const char16_t* value,
                size_t value_length);
  bool AddComment(Section* section, const char16_t* text, size_t length);
  void Discard();

  bool ReadPlain(t_errorChain& chain, const t_str& path);
  bool ReadEncrypted(t_errorChain& chain, const t_str& path);
  bool WriteEncrypted(t_errorChain& chain, const t_str& path);

  Root* root_ = nullptr;
  uint8_t encrypted_;
};

// One entry of an ordered list: a comment, a section name or a key.
struct t_config::Item {
  const char16_t* text;
  const char16_t* value;  // keys only; may be null
  Section* section;       // section names only
  bool comment;
  Item* next;
  Item* next_in_bucket;  // keys: the hash chain
  uint32_t hash;
};

struct t_config::Section {
  const char16_t* name;
  Item* first;
  Item* last;
  Item** buckets;
  uint32_t bucket_count;
  uint32_t key_count;
  Section* next_in_bucket;
  uint32_t hash;
};

struct t_config::Root {
  Item* first;
  Item* last;
  Section** buckets;
  uint32_t bucket_count;
  uint32_t section_count;
};

template <typename Visit>
void t_config::ForEachKey(const char16_t* section, Visit visit) const {
  const Section* s = FindSection(section);
  if (!s) return;
  for (const Item* i = s->first; i; i = i->next) {
    if (!i->comment) visit(i->text, i->value);
  }
}
