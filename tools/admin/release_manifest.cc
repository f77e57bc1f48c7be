/*
 * Keeps what is known of finished patches as JSON in the output folder, so that a later run can
 * pick up a patch without making it again. WriteRecord stores one patch under a path computed from
 * the digests of its two inputs, and FindChecked computes the same path to read it back. A record
 * is not believed on its own: it has to agree with the present inputs and with the patch file on
 * disk. WriteManifest then lists the patches it is given, using the same field names as the
 * records. Nothing is held in memory between calls.
 */
#include "tools/admin/release_manifest.h"

#include <json/json.h>

#include <sstream>

#include "tools/admin/admin_commands.h"
#include "tools/admin/file_digests.h"

namespace admin::release {
namespace {

constexpr char kRecordFolder[] = ".checked";
constexpr char kWorkFolder[] = ".work";
// Characters of the patch's SHA-256 that go into its file name.
constexpr size_t kNameDigestLength = 16;

// The pair's key: the start of both inputs' SHA-256 digests (128 bits each).
std::string PairKey(const std::string& old_sha256, const std::string& new_sha256) {
  // With SHA-256 in hex this makes 32 + 1 + 32 = 65 characters. It names both the record and the
  // work folder, so a changed form would leave existing records unfound. FindChecked compares the
  // full digests as well, so a shared prefix is not enough for a match.
  return old_sha256.substr(0, 32) + "-" + new_sha256.substr(0, 32);
}

fs::path RecordPath(const fs::path& out, const std::string& old_sha256, const std::string& new_sha256) {
  return out / kRecordFolder / PathOf(PairKey(old_sha256, new_sha256) + ".json");
}

// A version as a piece of a file name: anything but letters, digits, "." and
// "-" becomes "_".
std::string NamePiece(const std::string& text) {
  std::string out;
  // The loop goes byte by byte, so "1.2/3 b" becomes "1.2_3_b". The unsigned type matters because
  // isalnum is undefined for negative values.
  for (unsigned char c : text) out.push_back(std::isalnum(c) || c == '.' || c == '-' ? char(c) : '_');
  return out;
}

// The fields a record and a manifest entry share.
void PutPatchFields(const CheckedPatch& patch, Json::Value& into) {
  // FindChecked reads these names back, so renaming one here alone makes every stored record
  // unusable, besides changing the manifest.
  into["oldv"] = patch.oldv;
  into["oldhash"] = patch.oldhash;
  into["newv"] = patch.newv;
  into["newhash"] = patch.newhash;
  into["patch"] = patch.patch;
  into["size"] = Json::UInt64(patch.size);
  into["sha256"] = patch.sha256;
}

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

std::string PatchFileName(const std::string& oldv, const std::string& newv, const std::string& sha256) {
  return NamePiece(oldv) + "_to_" + NamePiece(newv) + "-" + sha256.substr(0, kNameDigestLength) + ".patch";
}

fs::path WorkFolder(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup) {
  return out / kWorkFolder / PathOf(PairKey(old.sha256, new_setup.sha256));
}

bool WriteRecord(const fs::path& out, const CheckedPatch& patch) {
  Json::Value record;
  record["old_sha256"] = patch.old_sha256;
  record["new_sha256"] = patch.new_sha256;
  record["old_name"] = patch.old_name;
  PutPatchFields(patch, record);
  record["gen_seconds"] = patch.gen_seconds;
  const fs::path path = RecordPath(out, patch.old_sha256, patch.new_sha256);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return SaveWholeFile(Utf8(path), Write(record));
}

// A missing, damaged or outdated record gives the same empty result, with no error to tell them
// apart. The checks go from cheap to costly: parsing, field types, match with the inputs, file
// size, and last the digest, which needs the patch's contents.
std::optional<CheckedPatch> FindChecked(const fs::path& out, const OldInstaller& old, const NewInstaller& new_setup) {
  std::string text;
  if (!ReadWholeFile(Utf8(RecordPath(out, old.sha256, new_setup.sha256)), &text)) return std::nullopt;
  Json::Value record;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  // The isObject test has to precede the lookups below, since looking up a name in a JSON array or
  // number is an error in JsonCpp.
  if (!Json::parseFromStream(builder, in, &record, &errors) || !record.isObject()) return std::nullopt;
  CheckedPatch patch;
  for (auto [field, name] : {std::pair{&patch.old_sha256, "old_sha256"}, {&patch.new_sha256, "new_sha256"},
                             {&patch.old_name, "old_name"}, {&patch.oldv, "oldv"}, {&patch.oldhash, "oldhash"},
                             {&patch.newv, "newv"}, {&patch.newhash, "newhash"}, {&patch.patch, "patch"},
                             {&patch.sha256, "sha256"}}) {
    // Looking up an absent name yields a null value, so this one test refuses missing fields as
    // well as those of another type.
    if (!record[name].isString()) return std::nullopt;
    *field = record[name].asString();
  }
  if (!record["size"].isUInt64() || !record["gen_seconds"].isNumeric()) return std::nullopt;
  patch.size = record["size"].asUInt64();
  patch.gen_seconds = record["gen_seconds"].asDouble();
  // The record must be this pair's, and its patch a plain name in the folder
  // that still holds what was checked.
  if (patch.old_sha256 != old.sha256 || patch.new_sha256 != new_setup.sha256 || patch.oldv != old.version ||
      patch.newv != new_setup.version || patch.newhash != new_setup.md5 ||
      patch.patch != PatchFileName(patch.oldv, patch.newv, patch.sha256)) {
    return std::nullopt;
  }
  const fs::path file = out / PathOf(patch.patch);
  std::error_code ec;
  // file_size must run before `ec` is looked at, because the call is what sets it; the order of
  // the two operands matters.
  if (fs::file_size(file, ec) != patch.size || ec) return std::nullopt;
  // An unreadable file gives an empty optional, which is unequal to any string and so counts as a
  // mismatch.
  if (Sha256HexOfFile(file) != patch.sha256) return std::nullopt;
  // Pairs are matched by contents, so the installer may have been renamed since the record was
  // written; reports should show its present name.
  patch.old_name = DisplayName(old);
  return patch;
}

std::vector<std::string> InstallSwitches(const CheckedPatch& patch, const std::string& extra) {
  std::vector<std::string> switches = {"--action=install", "--oldv=" + patch.oldv, "--oldhash=" + patch.oldhash,
                                       "--newv=" + patch.newv, "--newhash=" + patch.newhash};
  if (!extra.empty()) switches.push_back("--extra=" + extra);
  return switches;
}

bool WriteManifest(const fs::path& out, const NewInstaller& new_setup, int signature_code,
                   const std::vector<CheckedPatch>& patches, const std::string& extra) {
  Json::Value manifest;
  manifest["format"] = 1;
  Json::Value& setup = manifest["new"];
  setup["file"] = Utf8(new_setup.path.filename());
  setup["version"] = new_setup.version;
  setup["md5"] = new_setup.md5;
  setup["sha256"] = new_setup.sha256;
  setup["size"] = Json::UInt64(new_setup.size);
  setup["signature_code"] = signature_code;
  Json::Value& entries = manifest["entries"];
  // Set to an array explicitly, so that a release without patches writes [] and not null. The
  // switches below are treated alike.
  entries = Json::Value(Json::arrayValue);
  for (const CheckedPatch& patch : patches) {
    Json::Value entry;
    PutPatchFields(patch, entry);
    Json::Value& switches = entry["switches"];
    switches = Json::Value(Json::arrayValue);
    for (const std::string& s : InstallSwitches(patch, extra)) switches.append(s);
    entries.append(entry);
  }
  return SaveWholeFile(Utf8(out / kManifestName), Write(manifest));
}

}  // namespace admin::release
