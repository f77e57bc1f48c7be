/*
 * Gives the tests their platform-independent helpers: file access on UTF-8 paths, cached fixtures,
 * installer builds and the reading of diagnostic output. Paths pass through FsPath before they
 * reach the file system, and failed reads and writes throw so that a test stops there.
 * MakeSharedFixtures joins these helpers with ScopedFileLock, so one process fills a folder while
 * others wait. BuildInstaller relies on RunProgram and HostPath, which each platform defines for
 * itself.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::filesystem::path FsPath(const std::string& path) {
  // The char8_t string marks the bytes as UTF-8; from a plain std::string, Windows would read them
  // in the process's code page.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string PathJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == kSeparator || dir.back() == '/') return dir + name;
  return dir + kSeparator + name;
}

std::string TempDir::Join(const std::string& name) const { return PathJoin(path_, name); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error that shows only now, such as a full disk, reaches the
  // check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FsPath(path), ec);
}

void MakeSharedFixtures(const std::string& dir, const std::vector<std::string>& made_from,
                        const std::function<void()>& make) {
  namespace fs = std::filesystem;
  // A file that cannot be queried doesn't throw: its error values enter the stamp, which therefore
  // changes once the file appears.
  std::string stamp;
  for (const std::string& file : made_from) {
    std::error_code ec;
    const auto size = fs::file_size(FsPath(file), ec);
    const auto time = fs::last_write_time(FsPath(file), ec).time_since_epoch().count();
    stamp += file + " " + std::to_string(size) + " " + std::to_string(time) + "\n";
  }
  // The lock file lies beside the folder because the folder itself is deleted below, so `dir` must
  // not end in a separator and its parent must already exist. The stamp is compared under the
  // lock, so a process that waited sees the finished folder and returns.
  ScopedFileLock lock(dir + ".lock");
  // Written last, so a folder that holds it is complete.
  const std::string stamp_file = PathJoin(dir, "made-from.txt");
  if (FileExists(stamp_file) && ReadFile(stamp_file) == stamp) return;
  std::error_code ec;
  fs::remove_all(FsPath(dir), ec);
  fs::create_directories(FsPath(dir));
  // If this throws, no stamp is written and the next caller starts again from an empty folder.
  make();
  WriteFile(stamp_file, stamp);
}

std::vector<std::string> NamesEndingWith(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(folder), ec)) {
    const std::u8string name = entry.path().filename().u8string();
    std::string text(name.begin(), name.end());
    if (text.ends_with(suffix)) names.push_back(text);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on each platform.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string Repeated(const std::string& unit, size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

static std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string ToolDir() { return EnvOr("SETUPMENDER_TOOL_DIR", "build/bin"); }
std::string SourceDir() { return EnvOr("SETUPMENDER_SOURCE_DIR", "."); }

std::string ToolProgram(const std::string& name) { return PathJoin(ToolDir(), name + kExeSuffix); }

std::string BuildInstaller(const std::string& work_dir, const std::string& script,
                           const std::string& out_path) {
  std::string script_path = PathJoin(work_dir, "installer.nsi");
  WriteFile(script_path, script);
  // The output path is converted here because RunProgram translates only arguments that are a path
  // as a whole, as script_path is.
  RunResult r = RunProgram({"makensis", "-V2", "-DOUTFILE=" + HostPath(out_path), script_path});
  if (r.exit_code == 0 && FileExists(out_path)) return std::string();
  return "makensis failed (" + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
}

namespace {

bool AllDigits(const std::string& s, size_t pos, size_t count) {
  if (pos + count > s.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string ParseErrorLine(const std::string& line) {
  // "[MMDD/HHMMSS.mmm" then ":ERROR:"
  const std::string kTag = ":ERROR:";
  // In "[0102/030405.678:ERROR:a.cc(12)] bad" the date starts at 1, the time at 6, the
  // milliseconds at 13 and the tag at 16.
  bool stamp = line.size() > 16 && line[0] == '[' && AllDigits(line, 1, 4) && line[5] == '/' &&
               AllDigits(line, 6, 6) && line[12] == '.' && AllDigits(line, 13, 3);
  if (!stamp || line.compare(16, kTag.size(), kTag) != 0) return line;
  size_t file_start = 16 + kTag.size();
  size_t open = line.find('(', file_start);
  size_t close = line.find(")] ", file_start);
  // AllDigits accepts a count of zero, so empty parentheses are refused separately.
  if (open == std::string::npos || close == std::string::npos || open > close ||
      close == open + 1 || !AllDigits(line, open + 1, close - open - 1)) {
    return line;
  }
  // The example above becomes "a.cc: bad"; the 3 skips ")] ".
  return line.substr(file_start, open - file_start) + ": " + line.substr(close + 3);
}

}  // namespace

std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    size_t stop = end > start && err[end - 1] == '\r' ? end - 1 : end;
    out.push_back(ParseErrorLine(err.substr(start, stop - start)));
    // A final newline adds no empty entry, but an empty line in the middle does.
    start = end + 1;
  }
  return out;
}

}  // namespace testing_support
