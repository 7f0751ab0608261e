/*
 * Builds a PNG in memory as a byte string and optionally writes it to disk. encode_png turns the
 * pixels into scanlines, wraps them in a zlib stream of stored blocks, and passes header and
 * stream to chunk, which adds length and checksum. Nothing is compressed, so the output is
 * slightly larger than the pixels.
 */
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace launcher::test {

namespace {

uint32_t crc32(const std::string& bytes, std::size_t from) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < bytes.size(); ++i) c = table[(c ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone while the CRC covers type and data, so start is taken after the
// length is written.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  put32(out, crc32(out, start));
}

}  // namespace

// rgba must hold at least width * height * 4 bytes; its size is not checked here.
std::string encode_png(int width, int height, const std::vector<uint8_t>& rgba) {
  std::string raw;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<std::size_t>(y) * stride, stride);
  }

  std::string zlib = {0x78, 0x01};
  // Adler-32 over the uncompressed scanlines, filter bytes included; it closes the zlib stream.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  // A stored block's length has 16 bits, so longer data is split: 600 x 640 pixels give 640 * 2401
  // = 1,536,640 bytes in 24 blocks. Empty data still gets the final block the stream needs.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  put32(zlib, (b << 16) | a);

  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header += std::string{8, 6, 0, 0, 0};  // 8-bit RGBA, deflate, adaptive filters, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

bool write_png(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgba) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string png = encode_png(width, height, rgba);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // A failed open leaves the stream in a failed state, so the write does nothing and the result is
  // false.
  return static_cast<bool>(out);
}

}  // namespace launcher::test
