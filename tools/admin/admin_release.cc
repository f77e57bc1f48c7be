// setupmender-admin release: every old installer to the new one, each patch
// made by the gen action, applied with the apply-side differ and compared
// with the new installer before it is published, and the manifest an update
// server hands out. See the README's release section.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signcheck/sign_checker.h"
#include "tools/admin/admin_commands.h"
#include "tools/admin/available_memory.h"
#include "tools/admin/release_inputs.h"
#include "tools/admin/release_manifest.h"
#include "tools/admin/release_pair.h"
#include "tools/admin/release_progress.h"
#include "tools/admin/signature_verdict.h"

namespace admin {
namespace {

using namespace release;

constexpr char kUsage[] =
    "usage: setupmender-admin release --new=NEW.exe --old=OLD.exe|FOLDER... --out=DIR [--jobs=N] [--extra=TEXT]\n"
    "       setupmender-admin release --print-jobs ... (one shell command per pair)\n"
    "       setupmender-admin release --pair --new=NEW.exe --old=OLD.exe --out=DIR (one pair's job)\n"
    "       setupmender-admin release --merge --new=NEW.exe --old=OLD.exe|FOLDER... --out=DIR [--extra=TEXT]\n";

enum class Mode { kRelease, kPrintJobs, kPair, kMerge };

struct Options {
  Mode mode = Mode::kRelease;
  std::string new_setup, out, extra;
  std::vector<std::string> olds;
  unsigned jobs = 0;  // 0: chosen here
};

std::optional<Options> Parse(const Args& args) {
  Options o;
  int modes = 0;
  for (const std::string& arg : args) {
    auto value = [&](const char* name, std::string* into) {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return false;
      *into = arg.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("new", &o.new_setup) || value("out", &o.out) || value("extra", &o.extra)) continue;
    if (value("old", &v)) {
      o.olds.push_back(v);
    } else if (value("jobs", &v)) {
      if (v.empty() || v.size() > 4 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoi(v) == 0) {
        return std::nullopt;
      }
      o.jobs = static_cast<unsigned>(std::stoi(v));
    } else if (arg == "--print-jobs") {
      o.mode = Mode::kPrintJobs, ++modes;
    } else if (arg == "--pair") {
      o.mode = Mode::kPair, ++modes;
    } else if (arg == "--merge") {
      o.mode = Mode::kMerge, ++modes;
    } else {
      return std::nullopt;
    }
  }
  if (modes > 1 || o.new_setup.empty() || o.out.empty() || o.olds.empty()) return std::nullopt;
  if (o.mode == Mode::kPair && o.olds.size() != 1) return std::nullopt;
  return o;
}

// Gen holds about 7 times the old setup bin and 3 times the new installer,
// plus up to 80 MiB of compressor tables; a compressed installer is expanded
// first, which the factor 12 over both file sizes covers (a 60 MB pair of
// compressed program installers peaked at 1.4 GB).
uint64_t EstimatedGenMemory(const OldInstaller& old, const NewInstaller& new_setup) {
  return 12 * (old.size + new_setup.size) + (uint64_t{80} << 20);
}

std::string Mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// `arg` as one word of a POSIX shell's (or cmd's) command line.
std::string ShellWord(const std::string& arg) {
#ifdef _WIN32
  return platform::Utf16ToUtf8(platform::QuoteArgument(platform::Utf8ToUtf16(arg)));
#else
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string Published(const CheckedPatch& patch, const NewInstaller& new_setup) {
  return Thousands(patch.size) + " bytes (" +
         Fixed(100.0 * double(patch.size) / double(std::max<uint64_t>(new_setup.size, 1)), 1) +
         "% of the new installer), " + patch.patch;
}

// One row per old installer: what happened to it.
struct Row {
  std::string version, name;
  std::optional<CheckedPatch> patch;
  bool reused = false;
  std::string error;
};

void PrintSummary(const std::vector<Row>& rows, const NewInstaller& new_setup) {
  std::vector<std::vector<std::string>> table = {{"old version", "old installer", "patch size", "ratio", "gen time", "result"}};
  for (const Row& row : rows) {
    if (row.patch) {
      table.push_back({row.version, row.name, Thousands(row.patch->size),
                       Fixed(double(row.patch->size) / double(std::max<uint64_t>(new_setup.size, 1)), 4),
                       Fixed(row.patch->gen_seconds, 1) + " s", row.reused ? "reused" : "published"});
    } else {
      table.push_back({row.version.empty() ? "-" : row.version, row.name, "-", "-", "-", "failed"});
    }
  }
  std::vector<size_t> widths(table[0].size(), 0);
  for (const auto& r : table) {
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  std::printf("\n");
  for (const auto& r : table) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      const std::string pad(widths[i] - r[i].size(), ' ');
      // Numbers line up on the right, text on the left.
      line += (i >= 2 && i <= 4 ? pad + r[i] : r[i] + pad) + (i + 1 < r.size() ? "  " : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
}

// Runs the pairs that have no checked patch yet, up to `jobs` at once and no
// more than the available memory holds by their estimates (one always runs).
void RunPairs(const fs::path& out, const std::vector<OldInstaller>& olds, const NewInstaller& new_setup,
              const std::vector<size_t>& todo, unsigned jobs, std::optional<uint64_t> budget, Progress& progress,
              std::vector<Row>& rows) {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned running = 0;
  uint64_t reserved = 0;
  std::vector<std::thread> threads;
  for (size_t index : todo) {
    const uint64_t need = EstimatedGenMemory(olds[index], new_setup);
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!(running < jobs && (running == 0 || !budget || reserved + need <= *budget))) {
        lock.unlock();
        progress.Tick();
        lock.lock();
        changed.wait_for(lock, std::chrono::seconds(1));
      }
      ++running;
      reserved += need;
    }
    threads.emplace_back([&, index, need] {
      PairOutcome outcome =
          MakeCheckedPatch(out, olds[index], new_setup, [&](Phase phase) { progress.Set(index, phase); });
      if (outcome.ok) {
        rows[index].patch = outcome.patch;
        progress.Finish(index, Phase::kDone, "checked, " + Published(outcome.patch, new_setup));
      } else {
        rows[index].error = outcome.error;
        progress.Finish(index, Phase::kFailed, "FAILED: " + outcome.error);
      }
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      reserved -= need;
      changed.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      lock.unlock();
      progress.Tick();
      lock.lock();
      changed.wait_for(lock, std::chrono::seconds(1));
    }
  }
  for (std::thread& t : threads) t.join();
}

int PrintJobs(const Options& o, const std::vector<OldInstaller>& olds, const NewInstaller& new_setup) {
  const std::string admin = Utf8(fs::path(base::GetExeDir()) /
#ifdef _WIN32
                                 "setupmender-admin.exe"
#else
                                 "setupmender-admin"
#endif
  );
  const std::string out = Utf8(fs::absolute(PathOf(o.out)));
  int status = 0;
  for (const OldInstaller& old : olds) {
    if (!old.problem.empty()) {
      std::fprintf(stderr, "error: %s: %s\n", Utf8(old.path).c_str(), old.problem.c_str());
      status = 1;
      continue;
    }
    std::printf("%s release --pair %s %s %s\n", ShellWord(admin).c_str(),
                ShellWord("--new=" + Utf8(new_setup.path)).c_str(), ShellWord("--old=" + Utf8(old.path)).c_str(),
                ShellWord("--out=" + out).c_str());
  }
  return status;
}

}  // namespace

int RunRelease(const Args& args) {
  std::optional<Options> parsed = Parse(args);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& o = *parsed;
  std::string problem;
  std::optional<NewInstaller> new_setup = ReadNewInstaller(o.new_setup, &problem);
  if (!new_setup) {
    std::fprintf(stderr, "error: %s\n", problem.c_str());
    return 1;
  }
  std::vector<std::string> notes;
  const std::vector<OldInstaller> olds = ReadOldInstallers(o.olds, *new_setup, &notes);
  for (const std::string& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
  if (olds.empty()) {
    std::fputs("error: no old installers to patch from\n", stderr);
    return 1;
  }
  if (o.mode == Mode::kPrintJobs) return PrintJobs(o, olds, *new_setup);

  const fs::path out = fs::absolute(PathOf(o.out));
  std::error_code ec;
  fs::create_directories(out, ec);
  if (!fs::is_directory(out, ec)) {
    std::fprintf(stderr, "error: cannot make the output folder %s\n", Utf8(out).c_str());
    return 1;
  }

  int signature_code = 0;
  if (o.mode != Mode::kPair) {
    // The install action refuses a new installer that fails this check; a
    // release may still be signed later in its pipeline, so it only warns.
    const SignatureVerdict verdict = ExamineSignature(new_setup->path.u16string());
    signature_code = verdict.code;
    if (verdict.code != 0) {
      std::fprintf(stderr,
                   "warning: the new installer fails the install action's signature check, which refuses it until "
                   "it passes (sign it before it is published): %s\n",
                   VerdictSummary(verdict).c_str());
    }
  }

  std::vector<Row> rows(olds.size());
  std::vector<std::string> labels;
  std::vector<size_t> todo;
  for (size_t i = 0; i < olds.size(); ++i) {
    rows[i].version = olds[i].version;
    rows[i].name = DisplayName(olds[i]);
    labels.push_back((olds[i].version.empty() ? "?" : olds[i].version) + " " + rows[i].name);
  }
  Progress progress(labels, o.mode == Mode::kRelease && StdoutIsTerminal());
  for (size_t i = 0; i < olds.size(); ++i) {
    if (!olds[i].problem.empty()) {
      rows[i].error = olds[i].problem;
      progress.Finish(i, Phase::kFailed, "FAILED: " + olds[i].problem);
    } else if (std::optional<CheckedPatch> found = FindChecked(out, olds[i], *new_setup)) {
      rows[i].patch = found;
      rows[i].reused = true;
      progress.Finish(i, Phase::kReused, "reused, " + Published(*found, *new_setup));
    } else if (o.mode == Mode::kMerge) {
      rows[i].error = "no checked patch in " + Utf8(out) + " (its job has not run or failed)";
      progress.Finish(i, Phase::kFailed, "FAILED: " + rows[i].error);
    } else {
      todo.push_back(i);
    }
  }

  if (!todo.empty()) {
    unsigned jobs = o.jobs ? o.jobs : platform::UsableProcessors();
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(todo.size())));
    const std::optional<uint64_t> budget = AvailableMemoryBytes();
    if (o.mode == Mode::kRelease && !StdoutIsTerminal()) {
      uint64_t largest = 0;
      for (size_t i : todo) largest = std::max(largest, EstimatedGenMemory(olds[i], *new_setup));
      std::printf("%zu pairs to make, up to %u at once (about %s each at most, %s available)\n", todo.size(), jobs,
                  Mib(largest).c_str(), budget ? Mib(*budget).c_str() : "unknown");
      std::fflush(stdout);
    }
    RunPairs(out, olds, *new_setup, todo, jobs, budget, progress, rows);
  }

  std::vector<CheckedPatch> checked;
  bool all = true;
  for (const Row& row : rows) {
    if (row.patch) checked.push_back(*row.patch);
    all = all && row.patch.has_value();
  }
  if (o.mode == Mode::kPair) return all ? 0 : 1;

  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].error.empty()) std::fprintf(stderr, "error: %s: %s\n", Utf8(olds[i].path).c_str(), rows[i].error.c_str());
  }
  if (!WriteManifest(out, *new_setup, signature_code, checked, o.extra)) {
    std::fprintf(stderr, "error: cannot write %s\n", Utf8(out / kManifestName).c_str());
    return 1;
  }
  PrintSummary(rows, *new_setup);
  std::printf("%s: %zu of %zu old releases\n", Utf8(out / kManifestName).c_str(), checked.size(), rows.size());
  return all ? 0 : 1;
}

}  // namespace admin
