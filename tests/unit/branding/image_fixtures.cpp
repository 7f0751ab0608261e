/*
 * Writes PNG files byte by byte and holds one ready-made JPEG. Pixels become rows with a filter
 * byte in front, the rows become a zlib stream, and put_chunk() wraps that stream and the header
 * with length and checksum. make_png() uses zlib_stored(), which copies the data uncompressed, and
 * make_solid_png() just fills a pixel buffer for it. make_large_solid_png() instead runs zlib's
 * deflate over one repeated row.
 */
#include "image_fixtures.h"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace launcher::test {

namespace {

// The checksum PNG asks for at the end of a chunk. Inside this namespace the name hides zlib's own
// crc32.
uint32_t crc32(const std::string& bytes) {
  // Built once, on the first call.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The checksum at the end of a zlib stream. The single byte 97 gives a = 98 and b = 98, hence
// 0x00620062. Reducing after each byte keeps both sums below 65521, so each fits its 16 bits.
uint32_t adler32(const std::string& bytes) {
  uint32_t a = 1, b = 0;
  for (unsigned char byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Most significant byte first, as PNG and zlib both want it: 258 becomes 00 00 01 02.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The type must have four characters. The length counts the data alone, while the checksum covers
// type and data, so even the empty IEND chunk has a checksum over its name.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_be32(out, crc32(typed));
}

std::string zlib_stored(const std::string& raw) {
  std::string out{"\x78\x01", 2};
  std::size_t at = 0;
  // The body runs at least once, so empty input still gets the final block that a valid stream
  // needs.
  do {
    // A stored block keeps its length in 16 bits, hence at most 65535 bytes: 70000 bytes become
    // blocks of 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    // The low bit marks the last block, and the two zero bits above it mean "stored".
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is repeated with its bits inverted, which lets a decoder check it.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Taken over the raw bytes, not over the blocks.
  put_be32(out, adler32(raw));
  return out;
}

}  // namespace

// The buffer must hold width * height * 4 bytes. A 2 x 2 picture gives 2 * (1 + 8) = 18 raw bytes.
// A width or height of zero still yields a complete file, which the decoder tests use.
std::string make_png(int width, int height, const std::vector<uint8_t>& rgba) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * width * 4;
    raw.append(row, row + width * 4);
  }
  std::string header;
  put_be32(header, static_cast<uint32_t>(width));
  put_be32(header, static_cast<uint32_t>(height));
  // The length 5 is needed because the literal contains zero bytes.
  header += std::string{"\x08\x06\x00\x00\x00", 5};  // 8 bits, RGBA, deflate, no filter variant, no interlace
  std::string png{"\x89PNG\r\n\x1a\n", 8};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return png;
}

std::string make_solid_png(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = a;
  }
  return make_png(width, height, rgba);
}

// The row is filled with 0x7f in all four channels, so the picture is a half-transparent grey.
std::string make_large_solid_png(int width, int height) {
  std::string row(1 + static_cast<std::size_t>(width) * 4, '\x7f');
  row[0] = 0;  // no filter
  // Zeroed because deflateInit() reads the allocator fields, where null selects zlib's own
  // functions.
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("deflateInit");
  std::string idat;
  std::string out(1 << 16, '\0');
  for (int y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    // Z_FINISH goes with the last row alone, since it closes the stream.
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // One call may fill the 64 KiB buffer before it is done, so the loop goes on until the row is
    // consumed and, for the last row, until zlib reports the end of the stream. Leaving earlier
    // would cut the picture short.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::string header;
  put_be32(header, static_cast<uint32_t>(width));
  put_be32(header, static_cast<uint32_t>(height));
  header += std::string{"\x08\x06\x00\x00\x00", 5};
  std::string png{"\x89PNG\r\n\x1a\n", 8};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

std::string small_jpeg() {
  // Made with: convert -size 4x2 xc:'#3366CC' -strip -quality 95 -sampling-factor 4:4:4 logo.jpg
  static constexpr std::array<unsigned char, 285> bytes = {
      0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
      0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01, 0x02, 0x02, 0x02,
      0x02, 0x02, 0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x05, 0x04, 0x04, 0x03, 0x04, 0x06, 0x05, 0x06, 0x06, 0x06, 0x05,
      0x06, 0x06, 0x06, 0x07, 0x09, 0x08, 0x06, 0x07, 0x09, 0x07, 0x06, 0x06, 0x08, 0x0b, 0x08, 0x09, 0x0a, 0x0a, 0x0a,
      0x0a, 0x0a, 0x06, 0x08, 0x0b, 0x0c, 0x0b, 0x0a, 0x0c, 0x09, 0x0a, 0x0a, 0x0a, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x02,
      0x02, 0x02, 0x02, 0x02, 0x02, 0x05, 0x03, 0x03, 0x05, 0x0a, 0x07, 0x06, 0x07, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
      0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
      0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a,
      0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x02, 0x00, 0x04, 0x03, 0x01, 0x11, 0x00,
      0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x01, 0x01, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0xff, 0xc4, 0x00, 0x14,
      0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
      0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x07, 0x3c, 0x07, 0x77, 0xff, 0xd9};
  // The size is passed along because the data contains zero bytes.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace launcher::test
