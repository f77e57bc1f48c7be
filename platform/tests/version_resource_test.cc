#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include "tests/support/pe_writer.h"

namespace platform {
namespace {

using testing_support::BuildVersionResource;
using testing_support::PeVersionInfo;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

PeVersionInfo TwoTables() {
  PeVersionInfo info;
  info.string_tables = {
      {0x0409, 1200, {{u"CompanyName", u"Example"}, {u"FileVersion", u"10.1.0.1234"}}},
      {0x0804, 936, {{u"FileVersion", u"10.1.0.1234 beta"}, {u"Empty", u""}}},
  };
  info.translations = {{0x0804, 936}, {0x0409, 1200}};
  return info;
}

TEST(VersionResourceTest, ReadsTranslationsAndStrings) {
  const std::string data = BuildVersionResource(TwoTables());
  std::optional<VersionResource> resource = VersionResource::Parse(Bytes(data));
  ASSERT_TRUE(resource);
  ASSERT_EQ(resource->translations().size(), 2u);
  EXPECT_EQ(resource->translations()[0].language, 0x0804);
  EXPECT_EQ(resource->translations()[0].code_page, 936);
  EXPECT_EQ(resource->translations()[1].language, 0x0409);
  EXPECT_EQ(resource->translations()[1].code_page, 1200);

  EXPECT_EQ(resource->QueryString(0x0409, 1200, u"FileVersion"), u"10.1.0.1234");
  EXPECT_EQ(resource->QueryString(0x0804, 936, u"FileVersion"), u"10.1.0.1234 beta");
  // Names and table keys (written in upper-case hex) match without regard to case.
  EXPECT_EQ(resource->QueryString(0x0409, 1200, u"fileversion"), u"10.1.0.1234");
  EXPECT_EQ(resource->QueryString(0x0409, 1200, u"CompanyName"), u"Example");
  EXPECT_EQ(resource->QueryString(0x0804, 936, u"Empty"), u"");
  EXPECT_FALSE(resource->QueryString(0x0804, 936, u"CompanyName"));
  EXPECT_FALSE(resource->QueryString(0x0409, 1252, u"FileVersion"));
  EXPECT_FALSE(resource->QueryString(0x0409, 1200, u"FileVersio"));
}

TEST(VersionResourceTest, WithoutVarFileInfoThereAreNoTranslations) {
  PeVersionInfo info = TwoTables();
  info.with_translation = false;
  std::optional<VersionResource> resource = VersionResource::Parse(Bytes(BuildVersionResource(info)));
  ASSERT_TRUE(resource);
  EXPECT_TRUE(resource->translations().empty());
  EXPECT_EQ(resource->QueryString(0x0409, 1200, u"FileVersion"), u"10.1.0.1234");
}

TEST(VersionResourceTest, OuterBlockMustBeVersionInfo) {
  std::string data = BuildVersionResource(TwoTables());
  data[6] = 'W';  // "WS_VERSION_INFO"
  EXPECT_FALSE(VersionResource::Parse(Bytes(data)));
  EXPECT_FALSE(VersionResource::Parse({}));
}

TEST(VersionResourceTest, TruncatedDataNeverReadsPastTheEnd) {
  const std::string full = BuildVersionResource(TwoTables());
  for (size_t size = 0; size < full.size(); ++size) {
    // A copy of exactly `size` bytes, so a read past it is caught by ASan.
    std::vector<uint8_t> copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    std::optional<VersionResource> resource = VersionResource::Parse(copy);
    if (!resource) continue;
    // A value read from a cut block is never longer than the full one.
    std::optional<std::u16string> v = resource->QueryString(0x0409, 1200, u"FileVersion");
    if (v) {
      EXPECT_LE(v->size(), 11u) << size;
    }
  }
}

TEST(VersionResourceTest, LengthsThatLieAreContained) {
  const std::string full = BuildVersionResource(TwoTables());
  // The outer block claims the largest length: cut at the data's end.
  std::string longer = full;
  Put16(longer, 0, 0xffff);
  std::optional<VersionResource> resource = VersionResource::Parse(Bytes(longer));
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->QueryString(0x0409, 1200, u"FileVersion"), u"10.1.0.1234");

  // A child shorter than its own header ends the list of children: the
  // StringFileInfo block is the first child, at offset 92.
  std::string shorter = full;
  Put16(shorter, 92, 2);
  resource = VersionResource::Parse(Bytes(shorter));
  ASSERT_TRUE(resource);
  EXPECT_TRUE(resource->translations().empty());
  EXPECT_FALSE(resource->QueryString(0x0409, 1200, u"FileVersion"));

  // Every 16-bit field set to every interesting value in turn.
  for (size_t at = 0; at + 1 < full.size(); at += 2) {
    for (uint16_t value : {0, 1, 5, 6, 7, 0x7fff, 0xffff}) {
      std::string copy = full;
      Put16(copy, at, value);
      std::vector<uint8_t> exact(copy.begin(), copy.end());
      std::optional<VersionResource> r = VersionResource::Parse(exact);
      if (!r) continue;
      std::optional<std::u16string> v = r->QueryString(0x0409, 1200, u"FileVersion");
      if (v) {
        EXPECT_LE(v->size() * 2, exact.size());
      }
    }
  }
}

}  // namespace
}  // namespace platform
