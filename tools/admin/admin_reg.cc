// setupmender-admin reg: reg.exe's add, query and delete on the registry store.
//
//   reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   reg query KEY [/v NAME | /ve]
//   reg delete KEY [/v NAME | /ve] [/f]
//
// KEY starts with HKLM, HKCU, HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. Without
// /f, overwriting a value or deleting asks for confirmation on standard input,
// as reg.exe does.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tools/admin/admin_commands.h"

namespace admin {
namespace {

using platform::RegistryHive;
using platform::RegistryValue;

constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr char kDone[] = "The operation completed successfully.\n";

// Folds ASCII letters only, whatever the locale; bytes of other UTF-8 characters must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Filled by ParseKey and then ParseSwitches. A missing `value` means the operation is on the key
// itself, while an empty one means the key's default value, so test the optional and not the
// string.
struct Request {
  RegistryHive hive;
  std::string root_name;  // the root's long name, as reg.exe prints it
  std::u16string key;     // below the root
  std::string key_text;   // below the root, as given
  std::optional<std::u16string> value;  // /v NAME, or "" for /ve
  std::string type = "REG_SZ";
  // Tells an explicit /t REG_SZ from the default, which lets a repeated /t and a /t without a
  // value name be refused.
  bool type_given = false;
  std::optional<std::string> data;
  bool force = false;
};

// The operation is put in capitals with a blank after it: "add" gives "REG ADD /?", and an empty
// `op` gives "REG /?".
int Usage(std::string_view op) {
  std::string upper(op);
  for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (!upper.empty()) upper += ' ';
  std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"REG %s/?\" for usage.\n", upper.c_str());
  return 2;
}

// Turns a store error into a message and exit status 1. A deleted key reads the same to the user
// as one that was not there.
int Fail(uint32_t error) {
  if (error == platform::kErrorFileNotFound || error == platform::kErrorKeyDeleted) {
    std::fputs(kNotFound, stderr);
  } else {
    std::fprintf(stderr, "ERROR: %s\n", platform::Utf16ToUtf8(platform::WinErrorText(error)).c_str());
  }
  return 1;
}

// Splits "HKLM\Software\X" into its hive and the path below it.
bool ParseKey(const std::string& text, Request* r) {
  // Without a backslash `slash` is npos, so the whole text is the root and the path below it is
  // empty.
  size_t slash = text.find('\\');
  std::string_view root = std::string_view(text).substr(0, slash);
  if (EqualsNoCase(root, "HKLM") || EqualsNoCase(root, "HKEY_LOCAL_MACHINE")) {
    r->hive = RegistryHive::kLocalMachine;
    r->root_name = "HKEY_LOCAL_MACHINE";
  } else if (EqualsNoCase(root, "HKCU") || EqualsNoCase(root, "HKEY_CURRENT_USER")) {
    r->hive = RegistryHive::kCurrentUser;
    r->root_name = "HKEY_CURRENT_USER";
  } else {
    return false;
  }
  // Trailing backslashes are dropped, so "HKLM\Software\" names the key "Software" and "HKLM\"
  // names the root itself, which Delete recognises by its empty key.
  r->key_text = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!r->key_text.empty() && r->key_text.back() == '\\') r->key_text.pop_back();
  r->key = platform::Utf8ToUtf16(r->key_text);
  return true;
}

// Parses the switches after KEY; `allowed` lists the ones the operation takes.
bool ParseSwitches(const Args& args, std::string_view allowed, Request* r) {
  // Compares whole blank-separated words of `allowed`, so "/v" does not pass merely because "/ve"
  // is listed.
  auto takes = [&](std::string_view sw) {
    for (size_t start = 0; start < allowed.size();) {
      size_t end = allowed.find(' ', start);
      if (end == allowed.npos) end = allowed.size();
      if (EqualsNoCase(allowed.substr(start, end - start), sw)) return true;
      start = end + 1;
    }
    return false;
  };
  // Arguments 0 and 1 are the operation and KEY, so the switches start at 2.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_arg = i + 1 < args.size();
    if (!takes(a)) return false;
    if (EqualsNoCase(a, "/v")) {
      // `value` is shared by /v and /ve, so this refuses a repeated /v as well as the two
      // together.
      if (!has_arg || r->value) return false;
      // The next argument is taken as the name whatever it looks like: "/v /f" names a value "/f"
      // and does not set force. An empty name means the same as /ve.
      r->value = platform::Utf8ToUtf16(args[++i]);
    } else if (EqualsNoCase(a, "/ve")) {
      if (r->value) return false;
      r->value = std::u16string();
    } else if (EqualsNoCase(a, "/t")) {
      if (!has_arg || r->type_given) return false;
      r->type = args[++i];
      r->type_given = true;
    } else if (EqualsNoCase(a, "/d")) {
      if (!has_arg || r->data) return false;
      r->data = args[++i];
    } else if (EqualsNoCase(a, "/f")) {
      r->force = true;
    }
  }
  return true;
}

// Only "y" or "yes" in any case agrees. End of input counts as no, so a script without input must
// pass /f to go ahead.
bool Confirm(const std::string& question) {
  std::fprintf(stdout, "%s (Yes/No)? ", question.c_str());
  // The prompt has no line end, so it could stay in the buffer while the program waits for the
  // answer.
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return EqualsNoCase(answer, "y") || EqualsNoCase(answer, "yes");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored bytes of /d DATA for the type; false with a message when the
// data does not fit the type.
bool EncodeData(const Request& r, uint32_t* type, std::string* out) {
  // A missing /d counts as empty data: REG_SZ then stores just its terminator, REG_BINARY stores
  // no bytes, and REG_DWORD is refused.
  const std::string data = r.data.value_or("");
  if (EqualsNoCase(r.type, "REG_SZ")) {
    *type = platform::kRegSz;
    std::u16string text = platform::Utf8ToUtf16(data);
    // The terminator is part of the stored data. Each unit goes low byte first, so "A" becomes 41
    // 00 00 00.
    text.push_back(u'\0');
    for (char16_t c : text) {
      out->push_back(char(c & 0xFF));
      out->push_back(char(c >> 8));
    }
    return true;
  }
  if (EqualsNoCase(r.type, "REG_DWORD")) {
    *type = platform::kRegDword;
    bool hex = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X');
    uint64_t value = 0;
    // Ten characters fit both 4294967295 and 0xFFFFFFFF. The limit also keeps the 64-bit sum from
    // overflowing, so the range check after the loop can be relied on.
    bool ok = !data.empty() && data.size() <= 10;
    for (size_t i = hex ? 2 : 0; ok && i < data.size(); ++i) {
      int d = HexDigit(data[i]);
      // HexDigit also accepts letters, so decimal input needs the extra check: "1A" fails, "0x1A"
      // gives 26.
      ok = d >= 0 && (hex || d < 10);
      value = value * (hex ? 16 : 10) + uint64_t(d < 0 ? 0 : d);
    }
    if (!ok || value > 0xFFFFFFFFu) {
      std::fputs("ERROR: Invalid data for REG_DWORD: give a number in decimal or in hexadecimal with 0x.\n", stderr);
      return false;
    }
    // Least significant byte first: 258 (0x102) is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out->push_back(char((value >> (8 * i)) & 0xFF));
    return true;
  }
  if (EqualsNoCase(r.type, "REG_BINARY")) {
    *type = platform::kRegBinary;
    // An odd length is refused before the loop, which reads two digits at a time: "4F" gives 4 *
    // 16 + 15 = 79.
    bool ok = data.size() % 2 == 0;
    for (size_t i = 0; ok && i < data.size(); i += 2) {
      int hi = HexDigit(data[i]), lo = HexDigit(data[i + 1]);
      ok = hi >= 0 && lo >= 0;
      out->push_back(char(hi * 16 + lo));
    }
    if (!ok) {
      std::fputs("ERROR: Invalid data for REG_BINARY: give pairs of hexadecimal digits.\n", stderr);
      return false;
    }
    return true;
  }
  std::fprintf(stderr, "ERROR: Unsupported type %s (REG_SZ, REG_DWORD or REG_BINARY).\n", r.type.c_str());
  return false;
}

std::string TypeName(uint32_t type) {
  switch (type) {
    case platform::kRegSz: return "REG_SZ";
    case platform::kRegDword: return "REG_DWORD";
    case platform::kRegBinary: return "REG_BINARY";
    case platform::kRegNone: return "REG_NONE";
    default: return "REG_UNKNOWN";
  }
}

std::string FormatData(const RegistryValue& v) {
  if (v.type == platform::kRegSz) {
    std::u16string text;
    // Stops at the first null, and a single odd byte at the end is ignored, so data stored without
    // a terminator still prints.
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
      char16_t c = char16_t(uint8_t(v.data[i]) | (uint8_t(v.data[i + 1]) << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    return platform::Utf16ToUtf8(text);
  }
  char buf[16];
  // A REG_DWORD whose data is not four bytes long falls through to the plain hex dump.
  if (v.type == platform::kRegDword && v.data.size() == 4) {
    uint32_t value = 0;
    // Goes from the highest byte down: 02 01 00 00 prints as 0x102.
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(v.data[size_t(i)]);
    std::snprintf(buf, sizeof(buf), "0x%x", value);
    return buf;
  }
  std::string hex;
  for (char c : v.data) {
    // Without the cast to uint8_t, a byte from 80 up would be sign-extended where char is signed
    // and print as eight digits.
    std::snprintf(buf, sizeof(buf), "%02X", unsigned(uint8_t(c)));
    hex += buf;
  }
  return hex;
}

std::string ValueLine(const RegistryValue& v) {
  std::string name = v.name.empty() ? "(Default)" : platform::Utf16ToUtf8(v.name);
  return "    " + name + "    " + TypeName(v.type) + "    " + FormatData(v) + "\n";
}

std::string ValueText(const std::u16string& name) {
  return name.empty() ? "(Default)" : platform::Utf16ToUtf8(name);
}

std::string KeyLine(const Request& r) {
  return r.key_text.empty() ? r.root_name : r.root_name + "\\" + r.key_text;
}

int Add(const Request& r) {
  uint32_t type = 0;
  std::string bytes;
  // Data is encoded before the question and before the key is created, so data that does not fit
  // its type leaves the store untouched.
  if (r.value && !EncodeData(r, &type, &bytes)) return 1;
  if (r.value && !r.force) {
    RegistryValue existing;
    // Only a value that was read successfully leads to the question; after any other result the
    // calls below go ahead and report their own errors.
    if (platform::registry::QueryValue(r.hive, r.key, *r.value, &existing) == platform::kErrorSuccess &&
        !Confirm("Value " + ValueText(*r.value) + " exists, overwrite")) {
      std::fputs("The operation was cancelled by the user.\n", stdout);
      return 1;
    }
  }
  if (uint32_t e = platform::registry::CreateKey(r.hive, r.key); e != platform::kErrorSuccess) return Fail(e);
  if (r.value) {
    if (uint32_t e = platform::registry::SetValue(r.hive, r.key, *r.value, type, bytes); e != platform::kErrorSuccess) {
      return Fail(e);
    }
  }
  std::fputs(kDone, stdout);
  return 0;
}

int Query(const Request& r) {
  // With the key known to exist, "file not found" from QueryValue below can be taken to mean an
  // unset value.
  if (uint32_t e = platform::registry::KeyExists(r.hive, r.key); e != platform::kErrorSuccess) return Fail(e);
  // Output is collected and printed at the end, so a failure part way leaves standard output
  // empty.
  std::string out = "\n" + KeyLine(r) + "\n";
  if (r.value) {
    RegistryValue v;
    uint32_t e = platform::registry::QueryValue(r.hive, r.key, *r.value, &v);
    // An unset default value is reported as such with status 0, whereas a missing named value is
    // an error.
    if (e == platform::kErrorFileNotFound && r.value->empty()) {
      out += "    (Default)    REG_SZ    (value not set)\n";
    } else if (e != platform::kErrorSuccess) {
      return Fail(e);
    } else {
      out += ValueLine(v);
    }
    std::fputs((out + "\n").c_str(), stdout);
    return 0;
  }
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subkeys;
  if (uint32_t e = platform::registry::EnumValues(r.hive, r.key, &values); e != platform::kErrorSuccess) return Fail(e);
  if (uint32_t e = platform::registry::EnumSubkeys(r.hive, r.key, &subkeys); e != platform::kErrorSuccess) return Fail(e);
  for (const RegistryValue& v : values) out += ValueLine(v);
  out += "\n";
  for (const std::u16string& s : subkeys) out += KeyLine(r) + "\\" + platform::Utf16ToUtf8(s) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int Delete(const Request& r) {
  // Only the root key itself is refused; a value directly under a root can still be deleted.
  if (!r.value && r.key.empty()) {
    std::fputs("ERROR: A registry root cannot be deleted.\n", stderr);
    return 1;
  }
  // A missing key fails before the question is asked. A missing value shows only when DeleteValue
  // runs, after the user has agreed.
  if (uint32_t e = platform::registry::KeyExists(r.hive, r.key); e != platform::kErrorSuccess) return Fail(e);
  std::string question = r.value ? "Delete the registry value " + ValueText(*r.value)
                                 : "Permanently delete the registry key " + KeyLine(r);
  if (!r.force && !Confirm(question)) {
    std::fputs("The operation was cancelled by the user.\n", stdout);
    return 1;
  }
  uint32_t e = r.value ? platform::registry::DeleteValue(r.hive, r.key, *r.value)
                       : platform::registry::DeleteTree(r.hive, r.key);
  if (e != platform::kErrorSuccess) return Fail(e);
  std::fputs(kDone, stdout);
  return 0;
}

}  // namespace

int RunReg(const Args& args) {
  if (args.empty()) {
    std::fputs("usage: reg add|query|delete KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n", stderr);
    return 2;
  }
  const std::string& op = args[0];
  // The switch list also serves as the check of the operation: it stays null for an unknown one.
  const char* allowed = EqualsNoCase(op, "add")      ? "/v /ve /t /d /f"
                        : EqualsNoCase(op, "query")  ? "/v /ve"
                        : EqualsNoCase(op, "delete") ? "/v /ve /f"
                                                     : nullptr;
  // A known operation without KEY gets its own usage hint, an unknown one the general hint.
  if (!allowed || args.size() < 2) return Usage(allowed ? op : "");
  Request r;
  if (!ParseKey(args[1], &r)) {
    std::fputs("ERROR: Invalid key name.\nThe key must start with HKLM, HKCU, HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.\n",
               stderr);
    return 1;
  }
  if (!ParseSwitches(args, allowed, &r)) return Usage(op);
  if (EqualsNoCase(op, "add")) {
    // Add reads the type and data only when a value is named, so without /v or /ve they would be
    // dropped silently.
    if (!r.value && (r.type_given || r.data)) return Usage(op);
    return Add(r);
  }
  if (EqualsNoCase(op, "query")) return Query(r);
  return Delete(r);
}

}  // namespace admin
