#include "branding/logo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "image_fixtures.h"

namespace launcher {
namespace {

using test::make_large_solid_png;
using test::make_png;
using test::make_solid_png;
using test::small_jpeg;

TEST(DecodeLogo, PngBecomesStraightRgbaAsTheWindowBlendsIt) {
  // Opaque red, half-transparent white, fully transparent green, blue at quarter alpha.
  const std::vector<uint8_t> pixels = {255, 0, 0, 255, 255, 255, 255, 128, 0, 255, 0, 0, 0, 0, 200, 64};
  const auto logo = decode_logo(make_png(2, 2, pixels));
  ASSERT_TRUE(logo);
  ASSERT_TRUE(*logo);
  EXPECT_EQ((*logo)->width, 2);
  EXPECT_EQ((*logo)->height, 2);
  EXPECT_EQ((*logo)->rgba, pixels);
}

// The side limit is read from the header: a small file announcing a huge picture is refused
// before anything is decoded.
TEST(DecodeLogo, APictureAboveTheSideLimitIsRefused) {
  EXPECT_TRUE(decode_logo(make_solid_png(MAX_LOGO_SIDE, 1, 1, 2, 3)));
  EXPECT_TRUE(decode_logo(make_solid_png(1, MAX_LOGO_SIDE, 1, 2, 3)));
  EXPECT_FALSE(decode_logo(make_solid_png(MAX_LOGO_SIDE + 1, 1, 1, 2, 3)));
  EXPECT_FALSE(decode_logo(make_solid_png(1, MAX_LOGO_SIDE + 1, 1, 2, 3)));

  // 12000 x 12000 in the header, one row of data: decoding it would first ask for 550 MiB.
  std::string huge = make_solid_png(1, 1, 1, 2, 3);
  auto put_be32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put_be32(16, 12000);  // IHDR width
  put_be32(20, 12000);  // IHDR height
  EXPECT_FALSE(decode_logo(huge));
}

uint64_t peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
}

// A real 12000 x 12000 picture (a file of well under a megabyte): refused without the process
// ever holding its pixels, so the launcher's memory stays within its 64 MiB goal.
TEST(DecodeLogo, AHugePictureIsRefusedWithoutItsPixelsEverBeingHeld) {
  const std::string huge = make_large_solid_png(12000, 12000);
  ASSERT_LT(huge.size(), 4u * 1024 * 1024);
  const uint64_t before = peak_memory_kib();
  EXPECT_FALSE(decode_logo(huge));
  EXPECT_LT(peak_memory_kib() - before, 64u * 1024) << "the decoder held the picture";
}

TEST(DecodeLogo, JpegBecomesOpaqueRgba) {
  const auto logo = decode_logo(small_jpeg());
  ASSERT_TRUE(logo);
  EXPECT_EQ((*logo)->width, 4);
  EXPECT_EQ((*logo)->height, 2);
  ASSERT_EQ((*logo)->rgba.size(), 4u * 2 * 4);
  for (std::size_t i = 0; i < (*logo)->rgba.size(); i += 4) {
    EXPECT_NEAR((*logo)->rgba[i], 0x33, 3);
    EXPECT_NEAR((*logo)->rgba[i + 1], 0x66, 3);
    EXPECT_NEAR((*logo)->rgba[i + 2], 0xCC, 3);
    EXPECT_EQ((*logo)->rgba[i + 3], 255);
  }
}

TEST(DecodeLogo, RefusesWhatIsNoUsableImage) {
  const std::string png = make_solid_png(3, 3, 1, 2, 3);
  EXPECT_FALSE(decode_logo(""));
  EXPECT_FALSE(decode_logo("not an image at all"));
  EXPECT_FALSE(decode_logo(png.substr(0, png.size() / 2))) << "cut short";
  EXPECT_FALSE(decode_logo(make_png(0, 3, {}))) << "zero width";
  EXPECT_FALSE(decode_logo(make_png(3, 0, {}))) << "zero height";
  std::string broken = png;
  broken[12] = 'X';  // the header chunk's name
  EXPECT_FALSE(decode_logo(broken));
}

}  // namespace
}  // namespace launcher
