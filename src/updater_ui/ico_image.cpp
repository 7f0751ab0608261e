/*
 * Decodes an icon or an ordinary image from memory into RGBA pixels, top row first. An ICO file's
 * entries are sorted best first and tried in turn until one decodes: those with a PNG signature go
 * to stb_image, the others to the bitmap decoder here. Errors come back as strings, and for an ICO
 * whose entries all fail the last one is reported.
 */
#include "updater_ui/ico_image.h"

#include <stb_image.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace launcher {

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int MAX_ICON_SIDE = 1024;

// Neither reader checks bounds; callers compare the span's size first.
uint16_t le16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool is_png(std::span<const uint8_t> bytes) {
  return bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
}

Result<RgbaImage, std::string> decode_with_stb(std::span<const uint8_t> bytes) {
  // stb takes the length as an int, so a larger span could not be passed whole.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return unexpected(std::string("image too large"));
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file holds; channels receives the file's own count and
  // is not used.
  stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!data) return unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "not an image"));
  // The pixels are copied because stb's buffer has to go back through stbi_image_free.
  RgbaImage image{w, h,
                  std::vector<uint8_t>(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
  stbi_image_free(data);
  return image;
}

// A BMP entry: a BITMAPINFOHEADER, the palette, the colour rows and the 1-bit AND mask, both
// bottom-up and padded to 4 bytes; the header's height counts both bitmaps.
Result<RgbaImage, std::string> decode_bmp_entry(std::span<const uint8_t> b) {
  if (b.size() < 40) return unexpected(std::string("icon bitmap header cut short"));
  const uint32_t header_size = le32(b, 0);
  const auto width = static_cast<int32_t>(le32(b, 4));
  const auto double_height = static_cast<int32_t>(le32(b, 8));
  const uint16_t bit_count = le16(b, 14);
  const uint32_t compression = le32(b, 16);
  const uint32_t colors_used = le32(b, 32);
  if (header_size < 40 || header_size > b.size()) return unexpected(std::string("icon bitmap header invalid"));
  if (compression != 0 && !(compression == 3 && bit_count == 32))
    return unexpected(std::string("compressed icon bitmaps are not supported"));
  const bool top_down = double_height < 0;
  // Widened before negating, since the negative of the smallest 32-bit value does not fit in 32
  // bits. A stored height of 64 or -64 means 32 rows.
  const int64_t abs_double = double_height < 0 ? -static_cast<int64_t>(double_height) : double_height;
  const int64_t height = abs_double / 2;
  // The limit also keeps the size products below small: at most 1024 x 1024 x 4 bytes of output.
  if (width <= 0 || height <= 0 || width > MAX_ICON_SIDE || height > MAX_ICON_SIDE)
    return unexpected(std::string("icon bitmap size invalid"));
  if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 24 && bit_count != 32)
    return unexpected(std::string("icon bitmap depth not supported"));

  std::size_t at = header_size;
  if (compression == 3) at += 12;  // the three channel masks follow the header; 32-bit BGRA assumed
  std::vector<uint8_t> palette;
  if (bit_count <= 8) {
    // Zero colours used means a full palette, 16 entries at 4 bits; a larger count than the depth
    // can index is capped.
    const uint32_t entries = colors_used ? std::min<uint32_t>(colors_used, 1u << bit_count) : (1u << bit_count);
    if (at + entries * 4u > b.size()) return unexpected(std::string("icon palette cut short"));
    palette.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + entries * 4u));
    at += entries * 4u;
  }
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Rows are rounded up to whole 32-bit words: 17 pixels at 4 bits are 68 bits, so 12 bytes, and
  // their mask row takes 4.
  const std::size_t color_stride = ((w * bit_count + 31) / 32) * 4;
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  if (at + color_stride * h > b.size()) return unexpected(std::string("icon bitmap cut short"));
  const std::size_t mask_at = at + color_stride * h;
  // Some writers leave the mask out of 32-bit entries; their alpha channel is enough then.
  const bool has_mask = mask_at + mask_stride * h <= b.size();
  if (!has_mask && bit_count != 32) return unexpected(std::string("icon mask cut short"));

  RgbaImage image{width, static_cast<int>(height), std::vector<uint8_t>(w * h * 4)};
  bool any_alpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    // Stored bottom-up, output row 0 of a 32-row icon comes from stored row 31.
    const std::size_t src_row = top_down ? row : h - 1 - row;
    const uint8_t* src = b.data() + at + src_row * color_stride;
    uint8_t* dst = image.pixels.data() + row * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      uint8_t r = 0, g = 0, bl = 0, a = 255;
      if (bit_count <= 8) {
        const std::size_t bit = x * bit_count;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 begins at bit 12, so it is
        // the low half of byte 1 with a shift of 0.
        const unsigned shift = 8 - bit_count - static_cast<unsigned>(bit % 8);
        const unsigned index = (src[bit / 8] >> shift) & ((1u << bit_count) - 1);
        // The palette may be shorter than the depth allows; an index beyond it leaves the pixel
        // black.
        if (index * 4 + 2 < palette.size()) {
          bl = palette[index * 4];
          g = palette[index * 4 + 1];
          r = palette[index * 4 + 2];
        }
      } else {
        const std::size_t step = bit_count / 8;
        bl = src[x * step];
        g = src[x * step + 1];
        r = src[x * step + 2];
        if (bit_count == 32) {
          a = src[x * step + 3];
          // Stays false when all alpha bytes are zero; the mask, if there is one, then supplies
          // the opacity.
          any_alpha = any_alpha || a != 0;
        }
      }
      dst[x * 4] = r;
      dst[x * 4 + 1] = g;
      dst[x * 4 + 2] = bl;
      dst[x * 4 + 3] = a;
    }
  }
  // The AND mask decides transparency unless a 32-bit entry carries a real alpha channel.
  if (has_mask && !(bit_count == 32 && any_alpha)) {
    for (std::size_t row = 0; row < h; ++row) {
      const std::size_t src_row = top_down ? row : h - 1 - row;
      const uint8_t* mask = b.data() + mask_at + src_row * mask_stride;
      uint8_t* dst = image.pixels.data() + row * w * 4;
      for (std::size_t x = 0; x < w; ++x) {
        // Bit 7 is the leftmost pixel, so x = 10 reads bit 5 of the second byte; a set bit means
        // transparent.
        const bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
        dst[x * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

Result<RgbaImage, std::string> decode_ico(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return unexpected(std::string("not an ICO file"));
  const uint16_t count = le16(bytes, 4);
  if (count == 0) return unexpected(std::string("ICO file without images"));
  // The directory is a 6-byte header and 16 bytes per entry, so after this check the loop below
  // can read each entry unchecked.
  if (6 + static_cast<std::size_t>(count) * 16 > bytes.size())
    return unexpected(std::string("ICO directory cut short"));

  // Best entry first: largest area, then most bits per pixel.
  struct Entry {
    int area;
    int bits;
    uint32_t size;
    uint32_t offset;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    // A side is stored in one byte, and 0 stands for 256.
    const int w = bytes[at] ? bytes[at] : 256, h = bytes[at + 1] ? bytes[at + 1] : 256;
    entries.push_back(Entry{w * h, le16(bytes, at + 6), le32(bytes, at + 8), le32(bytes, at + 12)});
  }
  // A 48x48 entry at 8 bits comes before a 32x32 one at 32 bits; entries equal in both keep their
  // order in the file.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.area != b.area ? a.area > b.area : a.bits > b.bits; });
  std::string last_error = "no usable ICO entry";
  for (const Entry& e : entries) {
    // The offset is tested first, so the subtraction cannot wrap.
    if (e.offset > bytes.size() || e.size > bytes.size() - e.offset) {
      last_error = "ICO entry outside the file";
      continue;
    }
    const auto data = bytes.subspan(e.offset, e.size);
    auto image = is_png(data) ? decode_with_stb(data) : decode_bmp_entry(data);
    if (image) return image;
    // A broken entry does not end the search; a smaller or shallower one may still decode.
    last_error = image.error();
  }
  return unexpected(last_error);
}

Result<RgbaImage, std::string> decode_icon_image(std::span<const uint8_t> bytes) {
  // Data with an ICO header is handled by decode_ico alone; if that fails, stb is not tried on the
  // whole file.
  if (bytes.size() >= 4 && le16(bytes, 0) == 0 && le16(bytes, 2) == 1) return decode_ico(bytes);
  return decode_with_stb(bytes);
}

}  // namespace launcher
