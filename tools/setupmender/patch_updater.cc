#include "tools/setupmender/patch_updater.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "base/command_line.h"
#include "base/file.h"
#include "base/file_path.h"
#include "base/file_version_info.h"
#include "base/logging.h"
#include "base/process.h"
#include "common/md5.h"
#include "common/t_str.h"
#include "container/file_embed.h"
#include "platform/process.h"
#include "report/patch_events.h"
#include "signcheck/sign_checker.h"
#include "tools/setupmender/nsis_extractor.h"

namespace PatchUpdater {
namespace {

constexpr char16_t kOldSetupName[] = u"setup_old.exe";
constexpr char16_t kNewSetupName[] = u"setup_new.exe";
constexpr char16_t kPatchName[] = u"update.patch";
constexpr char16_t kDifferName[] = u"courgette.exe";
constexpr char16_t kBackupModule[] = u"installbak.exe";

t_str ToT(const std::u16string& s) { return t_str(s.c_str()); }

// Four pieces once split at "." with blanks trimmed and empty pieces dropped.
bool IsFourPartVersion(const std::u16string& version) {
  int pieces = 0;
  size_t begin = 0;
  while (begin <= version.size()) {
    size_t end = version.find(u'.', begin);
    if (end == std::u16string::npos) end = version.size();
    if (!base::TrimWhitespace(std::u16string_view(version).substr(begin, end - begin)).empty()) {
      ++pieces;
    }
    begin = end + 1;
  }
  return pieces == 4;
}

// The upper-case digest text of an open file; 32 zeros when it cannot be read.
std::u16string DigestTextOf(base::File& file) {
  uint8_t digest[kMd5DigestSize] = {};
  Md5OfOpenFile(file, digest);
  t_str text;
  Md5Text(text, digest);
  return std::u16string(text.Text(), text.Length());
}

// Why the tool's folder cannot hold the working files and the differ, or
// nothing when it can. Their paths go on command lines split by the
// CommandLineToArgvW rules, under which a program's path cannot hold a
// quotation mark; and the folder must be found again under the name the
// system reported for it. A POSIX name that is not valid UTF-8 is not: it
// comes back with replacement characters in place of its bytes.
std::optional<std::u16string> ToolFolderProblem(const std::u16string& folder) {
  if (folder.empty()) return std::nullopt;  // the names alone, in the current folder
  if (folder.find(u'"') != std::u16string::npos) return u"Tool folder path has a quotation mark#" + folder;
  if (base::DirectoryExists(folder)) return std::nullopt;
  if (folder.find(u'\uFFFD') != std::u16string::npos) return u"Tool folder name is not valid UTF-8#" + folder;
  return u"Tool folder not found#" + folder;
}

}  // namespace

bool InputsWellFormed(const std::u16string& old_version, const std::u16string& old_hash,
                      const std::u16string& new_version, const std::u16string& new_hash) {
  return IsFourPartVersion(old_version) && old_hash.size() == 32 &&
         IsFourPartVersion(new_version) && new_hash.size() == 32;
}

SetupPatcher::SetupPatcher(std::u16string old_version, std::u16string old_hash,
                           std::u16string new_version, std::u16string new_hash,
                           std::u16string extra)
    : old_version_(std::move(old_version)),
      old_hash_(std::move(old_hash)),
      new_version_(std::move(new_version)),
      new_hash_(std::move(new_hash)),
      extra_(std::move(extra)) {}

bool SetupPatcher::Fail(std::u16string message, const char* file, int line) {
  message_ = std::move(message);
  base::LogMessage(file, line, base::LOG_ERROR).stream() << message_;
  return false;
}

bool SetupPatcher::CheckOldVersion(const std::u16string& old_setup) {
  std::unique_ptr<base::FileVersionInfo> info = base::FileVersionInfo::CreateFileVersionInfo(old_setup);
  if (!info) return Fail(u"Old Version empty");
  std::u16string found = info->file_version();
  if (found == old_version_) return true;
  return Fail(u"Old Version Not Match" + old_version_ + u"#" + found);
}

bool SetupPatcher::CheckOldHash(const std::u16string& /*old_bin*/, base::File& held) {
  if (CheckOpenFileMd5(held, ToT(old_hash_))) return true;
  return Fail(u"Old Hash Not Match" + old_hash_ + u"#" + DigestTextOf(held));
}

bool SetupPatcher::ApplyPatchFile(const std::u16string& differ, const std::u16string& old_bin,
                                  const std::u16string& patch,
                                  const std::u16string& new_setup) {
  std::u16string command = u"\"" + differ + u"\" -apply " + platform::QuoteArgument(old_bin) + u" " +
                           platform::QuoteArgument(patch) + u" " + platform::QuoteArgument(new_setup);
  std::cout << command << std::endl;

  base::LaunchOptions options;
  options.wait = true;
  base::Process child = base::LaunchProcess(command, options);
  if (!child.IsValid()) return Fail(u"Launch Courgette Fail");
  int exit_code = 0;
  bool waited = child.WaitForExit(&exit_code);
  child.Close();
  if (waited && exit_code == 0) return true;
  int32_t shown = waited ? static_cast<int32_t>(exit_code) : 0;
  std::string digits = std::to_string(shown);
  return Fail(u"Courgette Exit Fail#" + std::u16string(digits.begin(), digits.end()));
}

bool SetupPatcher::CheckNewSetup(const std::u16string& new_setup, base::File& held) {
  // Read by path: the file cannot change while it is held (on POSIX the
  // digest and the signature below are those of the held descriptor).
  std::unique_ptr<base::FileVersionInfo> info = base::FileVersionInfo::CreateFileVersionInfo(new_setup);
  if (!info) return Fail(u"New Version empty");
  std::u16string found = info->file_version();
  info.reset();
  if (found != new_version_) {
    return Fail(u"New Version Not Match#" + new_version_ + u"#" + found);
  }
  if (!CheckOpenFileMd5(held, ToT(new_hash_))) {
    return Fail(u"New Hash Not Match" + new_hash_ + u"#" + DigestTextOf(held));
  }
  t_signChecker checker;
  if (checker.CheckFile(new_setup.c_str(), held) != 0) return Fail(u"Verify Signature Fail");
  return true;
}

bool SetupPatcher::LaunchNewSetup(const std::u16string& new_setup, base::File& held) {
  // The command line is split into arguments and started without a shell, so
  // the extra text reaches the installer as arguments and nothing else.
  std::u16string command = u"\"" + new_setup + u"\" /NOMUTEX " + extra_;
  // On Windows the held file cannot have been replaced; on POSIX this is
  // where a replacement shows.
  base::Process child;
  if (held.StillNamedBy(new_setup)) child = base::LaunchProcess(command, base::LaunchOptions());
  held.Close();
  bool started = child.IsValid();
  int ignored = 0;
  if (started) child.WaitForExit(&ignored);
  child.Close();
  if (!started) return Fail(u"Launch NewExe Fail");
  return true;
}

bool SetupPatcher::Run(const std::u16string& container_folder, int* code) {
  const std::u16string work = base::GetExeDir();
  // Refused before anything is written there; reported as the first stage,
  // which is the first to use the folder.
  if (std::optional<std::u16string> problem = ToolFolderProblem(work)) {
    Fail(*problem);
    *code = 4;
    ReportExtractError(message_);
    return false;
  }
  const std::u16string old_setup = base::JoinPath(work, kOldSetupName);

  // ExtractModule deletes a file left at the path by an earlier run first, and
  // succeeds only when a file now stands there.
  if (!ExtractModule(ToT(container_folder), t_str(kBackupModule), ToT(old_setup))) {
    Fail(u"ExtractSetupFromBin Fail");
    *code = 4;
    ReportExtractError(message_);
    return false;
  }
  if (!CheckOldVersion(old_setup)) {
    *code = 5;
    ReportOldVersionError(message_);
    return false;
  }
  const std::u16string old_bin = old_setup + u".bin";
  if (!NsisExtractor::ExtractSetupToBin(old_setup, old_bin)) {
    *code = 9;
    ReportCombineError(NsisExtractor::LastErrorText());
    return false;
  }
  // Held from its digest check until the differ has read it.
  base::File held_bin(old_bin, base::File::FLAG_OPEN | base::File::FLAG_READ | base::File::FLAG_HOLD);
  if (!CheckOldHash(old_bin, held_bin)) {
    *code = 10;
    ReportOldHashError(message_);
    return false;
  }
  const std::u16string differ = base::JoinPath(work, kDifferName);
  const std::u16string new_setup = base::JoinPath(work, kNewSetupName);
  const std::u16string patch = base::JoinPath(work, kPatchName);
  if (!ApplyPatchFile(differ, old_bin, patch, new_setup)) {
    *code = 6;
    ReportApplyError(message_);
    return false;
  }
  held_bin.Close();
  // Held from its first check until it has been started.
  base::File held_setup(new_setup, base::File::FLAG_OPEN | base::File::FLAG_READ | base::File::FLAG_HOLD);
  if (!CheckNewSetup(new_setup, held_setup)) {
    *code = 7;
    ReportNewSetupError(message_);
    return false;
  }
  if (!LaunchNewSetup(new_setup, held_setup)) {
    *code = 8;
    ReportLaunchError(message_);
    return false;
  }
  return true;
}

bool ApplyUpdate(const std::u16string& container_folder, const std::u16string& old_version,
                 const std::u16string& old_hash, const std::u16string& new_version,
                 const std::u16string& new_hash, const std::u16string& extra) {
  if (!InputsWellFormed(old_version, old_hash, new_version, new_hash)) {
    RecordLastResult(2);
    return false;
  }
  SetupPatcher patcher(old_version, old_hash, new_version, new_hash, extra);
  int code = 0;
  if (!patcher.Run(container_folder, &code)) {
    RecordLastResult(code);
    return false;
  }
  RecordLastResult(0);
  ClearPatchUpgradeState(kPatchUpgradeKey);
  return true;
}

}  // namespace PatchUpdater
