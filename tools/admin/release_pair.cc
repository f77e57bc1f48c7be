/*
 * Makes the patch for one pair by running two child programs in a work folder of its own, and
 * publishes it only after a trial rebuild. The first program leaves a patch and a setup bin, the
 * second turns these back into an installer, and that file is compared with the real one. Digests,
 * the move into the output folder and the record follow in that order. Every failure leaves
 * through one lambda, with the work folder still in place. The folder's name depends only on the
 * pair, so the same pair must not be processed twice at once.
 */
#include "tools/admin/release_pair.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/file_path.h"
#include "tools/admin/file_digests.h"
#include "tools/admin/logged_child.h"

namespace admin::release {
namespace {

#ifdef _WIN32
constexpr char kGenProgram[] = "setupmender.exe";
#else
constexpr char kGenProgram[] = "setupmender";
#endif
// The differ the install action applies patches with.
constexpr char kApplyDiffer[] = "courgette.exe";
// gen names the old installer's setup bin this way.
constexpr char kBinSuffix[] = "._combine_file.bin";

fs::path ToolPath(const char* name) { return fs::path(base::GetExeDir()) / name; }

// The last line of a child's log that says something, for the report.
std::string LastLogLine(const fs::path& log) {
  // Binary mode leaves the "\r" of Windows line ends in, and the loop strips it. A log that cannot
  // be opened gives an empty string, which ChildFailure leaves out.
  std::ifstream in(log, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
  }
  return last;
}

std::string ChildFailure(const std::string& what, const std::optional<int>& code, const fs::path& log) {
  // With status 3 and a last log line "bad input" the text reads "gen failed (exit status 3): bad
  // input [log path]". Without a status, the log line is often the reason that RunLogged wrote
  // there itself.
  std::string text = what + (code ? " (exit status " + std::to_string(*code) + ")" : " (could not start)");
  const std::string line = LastLogLine(log);
  if (!line.empty()) text += ": " + line;
  return text + " [" + Utf8(log) + "]";
}

// The old installer under the work folder: a hard link where the file system
// allows one, a copy otherwise.
bool PlaceOld(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hard link shares its data with the caller's installer, so nothing may write into the placed
  // file. Deleting it with the work folder removes only the extra name.
  fs::create_hard_link(from, to, ec);
  if (!ec) return true;
  return fs::copy_file(from, to, ec) && !ec;
}

}  // namespace

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kQueued: return "queued";
    case Phase::kGen: return "gen";
    case Phase::kCheck: return "check";
    case Phase::kPublish: return "publish";
    case Phase::kDone: return "done";
    case Phase::kReused: return "reused";
    case Phase::kFailed: return "failed";
  }
  return "";
}

// `phase` is called on the caller's thread and hears only gen, check and publish. How the pair
// ended is told by the returned outcome alone, so the caller has to announce done or failed.
PairOutcome MakeCheckedPatch(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup,
                             const std::function<void(Phase)>& phase) {
  PairOutcome outcome;
  // `ok` stays false here. The patch fields may already be filled in when a late step fails, so
  // they mean something only when `ok` is set.
  auto fail = [&](std::string error) {
    outcome.error = std::move(error);
    return outcome;
  };
  const fs::path work = WorkFolder(out, old, new_setup);
  std::error_code ec;
  // Files left by an earlier failed or stopped run of this pair are cleared, so they do not mix
  // with what the programs write now.
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return fail("cannot make the work folder " + Utf8(work) + ": " + ec.message());
  const fs::path old_copy = work / "old.exe";
  if (!PlaceOld(old.path, old_copy)) return fail("cannot place the old installer in " + Utf8(work));

  phase(Phase::kGen);
  const fs::path patch = work / "update.patch";
  const fs::path gen_log = work / "gen.log";
  const auto started = std::chrono::steady_clock::now();
  const std::optional<int> gen = RunLogged({Utf8(ToolPath(kGenProgram)), "--action=gen", "--old=" + Utf8(old_copy),
                                            "--new=" + Utf8(new_setup.path), "--patch=" + Utf8(patch)},
                                           Utf8(gen_log));
  // Taken right after gen returns, so the recorded time leaves out the check and the publishing.
  const double gen_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // An empty optional is unequal to 0, so this catches a child that never ran as well as one that
  // failed. The test of `apply` relies on the same rule.
  if (gen != 0) return fail(ChildFailure("gen failed", gen, gen_log));

  phase(Phase::kCheck);
  // The suffix is joined to the file name as text, giving "old.exe._combine_file.bin"; the `/`
  // operator would make it a file inside a folder called old.exe.
  const fs::path bin = fs::path(old_copy.native() + PathOf(kBinSuffix).native());
  const fs::path rebuilt = work / "rebuilt.exe";
  const fs::path check_log = work / "check.log";
  const std::optional<int> apply =
      RunLogged({Utf8(ToolPath(kApplyDiffer)), "-apply", Utf8(bin), Utf8(patch), Utf8(rebuilt)}, Utf8(check_log));
  if (apply != 0) return fail(ChildFailure("the patch does not apply", apply, check_log));
  if (!base::ContentsEqual(rebuilt.u16string(), new_setup.path.u16string())) {
    return fail("the patch does not rebuild the new installer: the rebuilt file differs [" + Utf8(rebuilt) + "]");
  }

  phase(Phase::kPublish);
  CheckedPatch& checked = outcome.patch;
  // `oldhash` is the MD5 of the setup bin, the file the patch applies to, and not of the old
  // installer. `newhash` below is the MD5 of the whole new installer.
  std::optional<std::string> oldhash = Md5HexOfFile(bin);
  std::optional<std::string> sha256 = Sha256HexOfFile(patch);
  checked.size = fs::file_size(patch, ec);
  if (!oldhash || !sha256 || ec) return fail("cannot read back the setup bin or the patch in " + Utf8(work));
  checked.old_sha256 = old.sha256;
  checked.new_sha256 = new_setup.sha256;
  checked.old_name = DisplayName(old);
  checked.oldv = old.version;
  checked.oldhash = *oldhash;
  checked.newv = new_setup.version;
  checked.newhash = new_setup.md5;
  checked.sha256 = *sha256;
  checked.patch = PatchFileName(checked.oldv, checked.newv, checked.sha256);
  checked.gen_seconds = gen_seconds;
  // The patch goes into place whole (a rename within the folder), and its
  // record only after it: a run stopped anywhere leaves no record, and no
  // manifest, naming a file that is not complete.
  fs::rename(patch, out / PathOf(checked.patch), ec);
  if (ec) return fail("cannot move the patch into " + Utf8(out) + ": " + ec.message());
  if (!WriteRecord(out, checked)) return fail("cannot write the record of " + checked.patch);
  // The patch and its record are in place by now, so errors in this cleanup are ignored and the
  // pair still counts as made.
  fs::remove_all(work, ec);
  fs::remove(work.parent_path(), ec);  // only when no other pair works there
  outcome.ok = true;
  return outcome;
}

}  // namespace admin::release
