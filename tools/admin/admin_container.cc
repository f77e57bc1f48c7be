// setupmender-admin container: packs, lists and extracts the product's data
// container.
//
//   container pack OUT NAME=FILE...   packs the files under their names (UTF-8,
//                                     up to the first "="; an empty NAME is the
//                                     unnamed entry)
//   container list FILE               one line per entry: name, tab, size
//   container extract FOLDER MODULE OUT
//                                     the install action's extraction of MODULE
//                                     from FOLDER/sysmodel.bin into OUT
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/t_file.h"
#include "common/t_str.h"
#include "container/embed_writer.h"
#include "container/file_embed.h"
#include "platform/text.h"
#include "tools/admin/admin_commands.h"

namespace admin {
namespace {

t_str ToStr(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

int Pack(const Args& args) {
  if (args.size() < 2) return 2;
  std::random_device random;
  std::vector<t_embedSource> entries;
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) return 2;
    t_embedSource entry;
    if (!platform::Utf16ToCp936(platform::Utf8ToUtf16(args[i].substr(0, eq)), &entry.name)) {
      std::fprintf(stderr, "name not representable in code page 936: %s\n", args[i].c_str());
      return 1;
    }
    const std::string file = args[i].substr(eq + 1);
    if (!ReadWholeFile(file, &entry.contents)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    entry.seed = random();
    entries.push_back(std::move(entry));
  }
  std::string container;
  if (!BuildEmbedContainer(random(), entries, &container)) {
    std::fputs("names longer than 127 bytes, or contents beyond 4 GiB\n", stderr);
    return 1;
  }
  if (!SaveWholeFile(args[0], container)) {
    std::fprintf(stderr, "cannot write %s\n", args[0].c_str());
    return 1;
  }
  return 0;
}

int List(const Args& args) {
  if (args.size() != 1) return 2;
  // The container reader takes a file it cannot open for an empty plain file,
  // which would list as one unnamed entry: say why it cannot be read instead.
  {
    t_errorChain chain;
    t_fileRead probe;
    if (!probe.Open(chain, ToStr(args[0]))) {
      std::string reason;
      for (const t_errorChain::Entry* e = chain.First(); e; e = e->next) {
        reason += (reason.empty() ? "" : "; ") + platform::Utf16ToUtf8(e->text.Text());
      }
      std::fprintf(stderr, "cannot open %s: %s\n", args[0].c_str(), reason.c_str());
      return 1;
    }
  }
  t_fileEmbed container(ToStr(args[0]));
  if (!container.LoadDirectory()) {
    std::fprintf(stderr, "damaged container: %s\n", args[0].c_str());
    return 1;
  }
  for (const t_embedRecord& record : container.Directory()) {
    // A name that is not code page 936 shows as one replacement character.
    std::u16string name;
    const std::string shown =
        platform::Cp936ToUtf16(record.name, &name) ? platform::Utf16ToUtf8(name) : "\xEF\xBF\xBD";
    std::printf("%s\t%u\n", shown.c_str(), record.size);
  }
  return 0;
}

int Extract(const Args& args) {
  if (args.size() != 3) return 2;
  if (!ExtractModule(ToStr(args[0]), ToStr(args[1]), ToStr(args[2]))) {
    std::fprintf(stderr, "cannot extract %s from %s\n", args[1].c_str(), args[0].c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunContainer(const Args& args) {
  if (args.empty()) return 2;
  const Args rest(args.begin() + 1, args.end());
  int status = 2;
  if (args[0] == "pack") status = Pack(rest);
  if (args[0] == "list") status = List(rest);
  if (args[0] == "extract") status = Extract(rest);
  if (status == 2) {
    std::fputs("usage: setupmender-admin container pack OUT NAME=FILE... | list FILE | "
               "extract FOLDER MODULE OUT\n",
               stderr);
  }
  return status;
}

}  // namespace admin
