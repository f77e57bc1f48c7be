// The differ: "-gen OLD NEW PATCH" writes a patch that turns OLD into NEW;
// "-apply OLD PATCH NEW" rebuilds NEW from OLD and the patch; "-explain OLD NEW
// PATCH" does what -gen does and prints on standard output what it found in
// the two files and what each candidate cost (gen_report.h). Exit status 0 on
// success, 1 when the operation failed, 2 on a usage error; every failure is
// one line on standard error. On a terminal, gen also shows its progress
// there (progress.h).
//
// Output files are written to a temporary sibling, flushed to disk and renamed
// into place, so the output path never holds a partial file.
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/differ/free_memory.h"
#include "tools/differ/gen_report.h"
#include "tools/differ/patch_format.h"
#include "tools/differ/program_io.h"

namespace {

using differ::InputFile;
using differ::IoFailure;
using Path = std::filesystem::path;

// With `explain`, the report of what gen found goes to standard output once
// the patch is written.
void Generate(const Path& old_path, const Path& new_path, const Path& patch_path, bool explain) {
  InputFile old_file(old_path);
  InputFile new_file(new_path);
  std::vector<uint8_t> patch;
  differ::PatchReport report;
  {
    differ::Progress progress(differ::StandardErrorIsTerminal(), stderr);
    patch = differ::MakePatch(old_file.bytes(), new_file.bytes(), &progress, explain ? &report : nullptr,
                              [&](std::span<const uint8_t> done) {
                                (done.data() == old_file.bytes().data() ? old_file : new_file).ReleasePages();
                              });
  }
  differ::WriteFileAtomically(patch_path, patch);
  if (explain) {
    const std::string text = differ::FormatPatchReport(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

void Apply(const Path& old_path, const Path& patch_path, const Path& new_path) {
  differ::PatchHeader header;
  differ::DeltaStreams streams;
  std::string error;
  const std::string patch_name = differ::PathText(patch_path);
  {
    InputFile patch(patch_path);
    if (!differ::ReadPatch(patch.bytes(), &header, &streams, &error)) throw IoFailure(patch_name + ": " + error);
  }
  // The old file and the delta's streams are let go before an installer's
  // streams are encoded again, whose encoders need the memory.
  std::vector<uint8_t> new_data;
  {
    InputFile old_file(old_path);
    if (!differ::RebuildDeltaFile(header, streams, old_file.bytes(), &new_data, &error)) {
      throw IoFailure(patch_name + ": " + error);
    }
  }
  streams = {};
  // The new file is written out while its digest is checked, and put in
  // place only when the digest matches.
  std::optional<differ::OutputFile> out;
  auto write = [&](std::span<const uint8_t> bytes) {
    out.emplace(new_path);
    out->Write(bytes);
  };
  if (!differ::FinishNewFile(header, &new_data, &error, write)) throw IoFailure(patch_name + ": " + error);
  out->Commit();
}

}  // namespace

int main(int argc, char** argv) {
  differ::RestrictLibrarySearch();
  differ::ReturnLargeFreedBlocks();
  std::string program = "courgette";
  try {
    std::vector<Path> args = differ::ProgramArguments(argc, argv);
    if (argc > 0 && argv[0]) program = Path(argv[0]).filename().string();
    const bool explain = !args.empty() && args[0] == Path("-explain");
    const bool gen = explain || (!args.empty() && args[0] == Path("-gen"));
    const bool apply = !args.empty() && args[0] == Path("-apply");
    if (args.size() != 4 || !(gen || apply)) {
      std::fprintf(stderr, "usage: %s -gen OLD NEW PATCH | -apply OLD PATCH NEW | -explain OLD NEW PATCH\n",
                   program.c_str());
      return 2;
    }
    differ::RemovePartialOutputOnInterrupt();
    if (gen) {
      Generate(args[1], args[2], args[3], explain);
    } else {
      Apply(args[1], args[2], args[3]);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory\n", program.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    return 1;
  }
  return 0;
}
