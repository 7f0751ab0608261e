/*
 * Feeds the icon decoder files assembled byte by byte and compares single pixels of the result.
 * The helpers work in layers: put16 and put32 write the numbers, bmp_header starts a bitmap entry
 * to which a test appends palette, pixel rows and mask, and ico_file wraps finished entries in a
 * directory. The decoded picture is RGBA with its top row first, while the bitmaps store BGR with
 * the bottom row first, so the expected values look reversed beside the input. Damaged input has
 * to come back as an error.
 */
#include "updater_ui/ico_image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "png_writer.h"

namespace launcher {
namespace {

// Low byte first, as ICO and BMP store numbers: 0x1234 becomes 34 12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// The directory takes width, height and bits from here without looking into data, which holds
// either a headerless-file bitmap or a whole PNG; a test has to keep the two in step itself.
struct IcoEntry {
  int width, height, bits;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> ico_file(const std::vector<IcoEntry>& entries) {
  std::vector<uint8_t> b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<uint16_t>(entries.size()));
  // The pictures start after the 6-byte header and 16 bytes per directory entry: with two entries
  // the first lies at 38, the second at 38 plus the size of the first.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const IcoEntry& e : entries) {
    // The size fields are one byte wide, so 256 is written as 0.
    b.push_back(static_cast<uint8_t>(e.width == 256 ? 0 : e.width));
    b.push_back(static_cast<uint8_t>(e.height == 256 ? 0 : e.height));
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, static_cast<uint16_t>(e.bits));
    put32(b, static_cast<uint32_t>(e.data.size()));
    put32(b, offset);
    offset += static_cast<uint32_t>(e.data.size());
  }
  // Must append in the order of the directory loop, since the offsets were summed up in that
  // order.
  for (const IcoEntry& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

std::vector<uint8_t> bmp_header(int width, int height, int bits, int colors) {
  std::vector<uint8_t> b;
  put32(b, 40);
  put32(b, static_cast<uint32_t>(width));
  // An icon's bitmap declares twice its height because the colour rows and the mask rows are
  // counted together.
  put32(b, static_cast<uint32_t>(height * 2));
  put16(b, 1);
  put16(b, static_cast<uint16_t>(bits));
  for (int i = 0; i < 3; ++i) put32(b, 0);  // compression, image size, x resolution
  put32(b, 0);                              // y resolution
  put32(b, static_cast<uint32_t>(colors));
  put32(b, 0);
  return b;
}

// The four bytes are red, green, blue, alpha. In a picture 2 wide, pixel (1, 1) starts at byte (1
// * 2 + 1) * 4 = 12. x and y must lie inside the picture.
std::array<uint8_t, 4> pixel(const RgbaImage& image, int x, int y) {
  std::array<uint8_t, 4> p{};
  std::memcpy(p.data(), image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4, 4);
  return p;
}

TEST(IcoImage, BuiltInIconIsA32By32PictureWithTransparentCorners) {
  const auto icon = decode_icon_image(builtin_icon_bytes());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  EXPECT_EQ(pixel(*icon, 0, 0)[3], 0);                                           // outside the rounded tile
  EXPECT_EQ(pixel(*icon, 4, 16), (std::array<uint8_t, 4>{15, 17, 21, 255}));     // the tile
  EXPECT_EQ(pixel(*icon, 15, 10), (std::array<uint8_t, 4>{59, 130, 246, 255}));  // the arrow
}

TEST(IcoImage, PalettedEntryUsesItsPaletteAndTheAndMaskBottomUp) {
  // 2 x 2, 1 bit per pixel: palette red and blue; bottom row stored first.
  std::vector<uint8_t> bmp = bmp_header(2, 2, 1, 2);
  for (uint8_t v : {0, 0, 255, 0, 255, 0, 0, 0}) bmp.push_back(v);  // BGRx: red, blue
  // The highest bit is the leftmost pixel: 0x40 is 01, palette entry 0 and then 1. Each row is
  // padded to four bytes.
  for (uint8_t v : {0x40, 0, 0, 0}) bmp.push_back(v);               // bottom row: red, blue
  for (uint8_t v : {0x80, 0, 0, 0}) bmp.push_back(v);               // top row: blue, red
  for (uint8_t v : {0x00, 0, 0, 0}) bmp.push_back(v);               // mask, bottom row: all opaque
  for (uint8_t v : {0x40, 0, 0, 0}) bmp.push_back(v);               // mask, top row: right transparent
  const auto image = decode_ico(ico_file({{2, 2, 1, bmp}}));
  ASSERT_TRUE(image) << image.error();
  // The top left pixel comes from the second stored row, 0x80, whose first bit picks entry 1,
  // blue. A decoder that did not flip the rows would give red.
  EXPECT_EQ(pixel(*image, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*image, 1, 0)[3], 0);
  EXPECT_EQ(pixel(*image, 0, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*image, 1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

TEST(IcoImage, ThirtyTwoBitEntryKeepsItsAlphaAndTheLargestEntryWins) {
  std::vector<uint8_t> small = bmp_header(1, 1, 24, 0);
  for (uint8_t v : {1, 2, 3, 0}) small.push_back(v);  // one BGR pixel, padded
  for (uint8_t v : {0, 0, 0, 0}) small.push_back(v);  // mask
  std::vector<uint8_t> large = bmp_header(2, 1, 32, 0);
  for (uint8_t v : {10, 20, 30, 128, 40, 50, 60, 0}) large.push_back(v);
  for (uint8_t v : {0, 0, 0, 0}) large.push_back(v);  // the mask is ignored once alpha is set
  // The smaller entry comes first, so merely taking the first one would fail the width check.
  const auto image = decode_ico(ico_file({{1, 1, 24, small}, {2, 1, 32, large}}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(pixel(*image, 0, 0), (std::array<uint8_t, 4>{30, 20, 10, 128}));
  // A fully transparent pixel keeps its colour values.
  EXPECT_EQ(pixel(*image, 1, 0), (std::array<uint8_t, 4>{60, 50, 40, 0}));
}

TEST(IcoImage, PngEntriesAndPlainPngFilesDecode) {
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255};
  const std::string png = test::encode_png(2, 2, rgba);
  const std::vector<uint8_t> png_bytes(png.begin(), png.end());

  const auto from_ico = decode_ico(ico_file({{2, 2, 32, png_bytes}}));
  ASSERT_TRUE(from_ico) << from_ico.error();
  EXPECT_EQ(from_ico->pixels, rgba);

  const auto plain = decode_icon_image(png_bytes);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->pixels, rgba);
}

TEST(IcoImage, DamagedFilesAreRefused) {
  // A header alone, which promises 16 x 16 pixels that never follow.
  std::vector<uint8_t> bmp = bmp_header(16, 16, 4, 0);
  const std::vector<std::vector<uint8_t>> damaged = {
      {},
      {0, 0, 1, 0},                  // no entry count
      {0, 0, 1, 0, 0, 0},            // no entries
      {0, 0, 1, 0, 1, 0, 16, 16},    // directory cut short
      ico_file({{16, 16, 4, bmp}}),  // bitmap without its pixels
      {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
  };
  for (const auto& bytes : damaged) EXPECT_FALSE(decode_icon_image(bytes)) << bytes.size();

  // An entry pointing outside the file.
  std::vector<uint8_t> outside = ico_file({{2, 2, 1, std::vector<uint8_t>(8)}});
  // Byte 18 is the low byte of the first entry's offset (6 + 12). It turns 22 into 255, past the
  // end of a 30-byte file.
  outside[18] = 0xFF;
  EXPECT_FALSE(decode_ico(outside));
}

}  // namespace
}  // namespace launcher
