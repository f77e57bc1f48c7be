// Patches for compressed NSIS installers. Compressed bytes share nothing with
// the old installer's setup bin, so the delta is made against the new
// installer with its streams expanded, and apply compresses them again:
//
//   gen:   every stream of the new installer is decoded and encoded again with
//          the settings makensis uses (codecs.h); a stream the encoder
//          reproduces byte for byte is replaced by its expanded bytes, any
//          other stays as it is. The recipe lists the resulting segments.
//   apply: the delta rebuilds the expanded installer; each expanded segment is
//          encoded again and checked against the length and SHA-256 the recipe
//          names, and the segments laid end to end are the new installer.
//
// An uninstaller that the installer writes is kept in its data, its streams
// compressed as the installer's are: once the installer's streams are
// expanded, those are expanded in turn, a second step of the same kind.
//
// A file that is no NSIS installer has no expansion and is patched as it is.
// An installer none of whose streams reproduces has an expansion that is
// the installer itself, as one copied segment (its patch can still copy from
// the NSIS stubs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/codecs.h"
#include "tools/differ/progress.h"
#include "tools/differ/sha256.h"

namespace differ {

// How a segment of the framed layout sits in a chain of NSIS blocks, whose
// 4-byte lengths the delta's file does not hold: the recipe writes them.
enum class Framing : uint8_t {
  kNone = 0,
  // A codec segment that is one block: its output is the block's length with
  // the top bit set, then the block (an LZMA block's property bytes, copied
  // from the segment's input, then the coded bytes).
  kBlock = 1,
  // The segment's input is a chain of blocks (`blocks`): a copy's output is
  // each block after its length (stored blocks); a codec's encoder input is
  // each block after its length (a solid stream), its output the coded bytes.
  kChain = 2,
};

struct InstallerSegment {
  // Empty: the segment's bytes are copied from the expanded file as they are.
  std::optional<Codec> codec;
  CodecSettings settings;
  uint64_t expanded_length = 0;  // bytes of the expanded file
  uint64_t coded_length = 0;     // bytes of the installer (equal for a copy), block lengths included
  // SHA-256 of the coded bytes, in recipes of the fixed layout (codecs only).
  std::optional<Digest> coded_digest;
  Framing framing = Framing::kNone;
  // The segment's first block is an install header, which the expanded file
  // holds with each data offset it lists (nsis_layout.h) less the place of
  // the chain's block it names, as the recipe's lengths place the blocks
  // after it: the offsets cost nothing where the lengths are written anyway.
  bool header = false;
  // kChain: the length of each block.
  std::vector<uint64_t> blocks;
};

struct InstallerRecipe {
  std::vector<InstallerSegment> segments;
  // The framed layout: some segment is framed.
  bool framed = false;
};

struct InstallerExpansion {
  std::vector<uint8_t> expanded;
  // The steps from `expanded` to the installer, in the order they run: when
  // the installer keeps an uninstaller whose streams reproduce, the step that
  // encodes those first, then the one that encodes the installer's own.
  std::vector<InstallerRecipe> recipes;
};

// The expansion of `installer`, or nothing when it has none (see above).
// Streams are tried side by side on several threads; `progress`, when set,
// hears how far through them the expansion is.
// With `frame_chains`, the recipes write the 4-byte lengths of the
// installer's blocks where its chains add up (RecipeLayout::kFramed), and the
// expansion holds the blocks end to end without them, as a setup bin holds
// the files; without, the lengths stay in the expansion (the compact
// layout), as in an old installer's decoded streams.
std::optional<InstallerExpansion> ExpandInstaller(std::span<const uint8_t> installer, Progress* progress = nullptr,
                                                  bool frame_chains = true);

// `installer` with every stream it has (and those of an uninstaller it keeps)
// decoded in place, whether or not an encoder makes it again: the base of the
// delta when the old file is an installer too, which apply makes again from
// the same old file. Nothing when `installer` is no NSIS installer.
std::optional<std::vector<uint8_t>> DecodeInstaller(std::span<const uint8_t> installer);

// `file`, which is no installer (a setup bin), with the streams of every
// uninstaller it holds (an item that is an uninstaller's program and data)
// decoded in place as DecodeInstaller decodes those an installer keeps: the
// base of the delta when the old file is a setup bin, since the new
// installer's expansion holds its uninstaller expanded. Nothing when no
// stream of an uninstaller in `file` decodes.
std::optional<std::vector<uint8_t>> DecodeKeptUninstallers(std::span<const uint8_t> file);

// Rebuilds the installer from its expanded bytes, encoding independent
// segments on several threads within a memory budget. The recipe must have
// been read by ReadInstallerRecipe against `expanded`'s size. On false,
// `error` names a segment that did not encode to the length (or digest) the
// recipe names; the new file's own digest checks the rest.
// `done_with_input`, when set, is called (once, before the encoders start)
// when nothing reads `expanded` any more: every encoder has an input of its
// own (a solid stream's chain framed), so the caller may let it go.
bool RebuildInstaller(const InstallerRecipe& recipe, std::span<const uint8_t> expanded,
                      std::vector<uint8_t>* installer, std::string* error,
                      const std::function<void()>& done_with_input = {});

// Whether every segment of the recipe is a copy that frames nothing: then
// the installer it rebuilds is the expanded file itself.
bool CopiesExpanded(const InstallerRecipe& recipe);

// The recipe's layouts in the patch (PATCH_FORMAT.md): the fixed one,
// fixed-size numbers and a digest per coded segment, which the first patches
// of installers have; the compact one, LEB128 numbers and no digests, so
// that a stream costs a few bytes; and the framed one gen writes when an
// installer's chain of blocks adds up: the compact one whose segments may
// frame blocks, writing their lengths.
enum class RecipeLayout { kFixed, kCompact, kFramed };

void WriteInstallerRecipe(const InstallerRecipe& recipe, RecipeLayout layout, std::vector<uint8_t>* out);

// Reads a recipe and checks it before anything is built from it: known
// codecs, settings within the encoder's limits, segments that use up exactly
// `expanded_size` bytes of the expanded file and make exactly `installer_size`
// bytes, and no coded length an encoder could not produce from its input.
bool ReadInstallerRecipe(std::span<const uint8_t> bytes, RecipeLayout layout, uint64_t expanded_size,
                         uint64_t installer_size, InstallerRecipe* recipe, std::string* error);

}  // namespace differ
