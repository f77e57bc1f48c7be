/*
 * Builds installers and ZIP archives for tests by writing payloads into a work folder and handing
 * them to outside tools. BuildNsisInstaller generates an NSIS script as text, in the order
 * makensis needs, and returns the result of BuildInstaller; BuildZip passes its entries to a
 * Python one-liner and throws if that fails.
 */
#include "tests/support/nsis_fixtures.h"

#include <stdexcept>

#include "tests/support/test_support.h"

namespace testing_support {

const std::vector<std::string>& AllNsisCompressors() {
  static const std::vector<std::string> kCompressors = {
      "zlib", "bzip2", "lzma", "/SOLID zlib", "/SOLID bzip2", "/SOLID lzma"};
  return kCompressors;
}

std::string BuildNsisInstaller(const std::string& work_dir, const NsisSpec& spec,
                               const std::string& out_path) {
  // A UTF-8 script with its byte-order mark, so non-ASCII names survive.
  std::string script = "\xEF\xBB\xBFUnicode true\n";
  // Has to precede the sections, because makensis refuses a change of compressor once it has
  // compressed data.
  script += "SetCompressor " + spec.compressor + "\n";
  script +=
      "OutFile \"${OUTFILE}\"\n"
      "Name \"fixture\"\n"
      "RequestExecutionLevel user\n"
      "InstallDir \"$TEMP\\setupmender-fixture\"\n"
      "Section\n"
      "  SetOutPath \"$INSTDIR\"\n";
  bool plugins_dir = false;
  for (size_t i = 0; i < spec.items.size(); ++i) {
    const NsisItem& item = spec.items[i];
    std::string payload = "payload_" + std::to_string(i);
    // Payloads are named by index, so items with equal file names in different folders do not
    // collide: item 0 at "sub\a.txt" is stored as payload_0 and gets its real path from /oname.
    WriteFile(PathJoin(work_dir, payload), item.bytes);
    std::string target;
    if (item.path.rfind("$PLUGINSDIR\\", 0) == 0) {
      // Emitted once, ahead of the first item that uses the folder, since $PLUGINSDIR is not set
      // up before it.
      if (!plugins_dir) script += "  InitPluginsDir\n";
      plugins_dir = true;
      target = item.path;
    } else {
      target = "$INSTDIR\\" + item.path;
    }
    script += "  File \"/oname=" + target + "\" \"" + payload + "\"\n";
  }
  if (spec.with_uninstaller)
    script += "  WriteUninstaller \"$INSTDIR\\" + spec.uninstaller + "\"\n";
  script += "SectionEnd\n";
  if (spec.with_uninstaller) {
    // NSIS recognises uninstaller code by this section name, and WriteUninstaller needs such a
    // section.
    script += "Section \"Uninstall\"\n";
    for (const std::string& line : spec.uninstall_lines) script += "  DetailPrint \"" + line + "\"\n";
    script +=
        "  RMDir /r \"$INSTDIR\"\n"
        "SectionEnd\n";
  }
  return BuildInstaller(work_dir, script, out_path);
}

std::string BuildZip(const std::string& work_dir, const std::vector<ZipEntry>& entries) {
  static const char kScript[] =
      "import sys, zipfile\n"
      "out, args = sys.argv[1], sys.argv[2:]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, src in zip(args[0::2], args[1::2]):\n"
      "        if name.endswith('/'):\n"
      "            z.writestr(zipfile.ZipInfo(name), b'')\n"
      "        else:\n"
      "            z.write(src, name)\n";
  std::string out = PathJoin(work_dir, "fixture.zip");
  // Names travel as arguments rather than inside the Python text, so they need no escaping there.
  std::vector<std::string> argv{"python3", "-c", kScript, out};
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string src = PathJoin(work_dir, "zip_member_" + std::to_string(i));
    // A folder entry gets no file, but its source path is still passed below: the script pairs
    // names and sources by even and odd position.
    if (entries[i].name.empty() || entries[i].name.back() != '/') WriteFile(src, entries[i].bytes);
    argv.push_back(entries[i].name);
    argv.push_back(src);
  }
  RunResult r = RunProgram(argv);
  if (r.exit_code != 0) throw std::runtime_error("zipfile failed: " + r.err);
  return ReadFile(out);
}

}  // namespace testing_support
