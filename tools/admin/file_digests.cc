#include "tools/admin/file_digests.h"

#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/md5.h"
#include "common/t_str.h"
#include "tools/differ/sha256.h"

namespace admin {
namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::string> Md5HexOfFile(const std::filesystem::path& path) {
  uint8_t digest[kMd5DigestSize] = {};
  if (!Md5OfFile(t_str(path.u16string().c_str()), digest)) return std::nullopt;
  return Hex(digest, sizeof digest);
}

std::optional<std::string> Sha256HexOfFile(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return std::nullopt;
  }
  try {
    const differ::Digest digest = differ::Sha256(std::span<const uint8_t>(bytes));
    return Hex(digest.data(), digest.size());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace admin
