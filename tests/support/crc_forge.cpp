#include "crc_forge.h"

#include "zip_builder.h"

namespace launcher::test {

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;  // reflected, as ZIP and zlib use it

// One step of the bit-wise register backwards. The polynomial's top bit tells whether the step
// forward shifted a one out (and so xored the polynomial in).
uint32_t unshift(uint32_t r) {
  if ((r & 0x80000000u) != 0) return ((r ^ POLYNOMIAL) << 1) | 1u;
  return r << 1;
}

}  // namespace

std::string with_forged_crc32(std::string_view prefix, uint32_t wanted) {
  // Four bytes x after register r leave the register that 32 zero bits leave after r ^ x; so run
  // the wanted register back 32 bits and take r out of it.
  const uint32_t reached = crc32_of(prefix) ^ 0xFFFFFFFFu;
  uint32_t before = wanted ^ 0xFFFFFFFFu;
  for (int i = 0; i < 32; ++i) before = unshift(before);
  const uint32_t x = before ^ reached;
  std::string out(prefix);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xFFu));
  return out;
}

}  // namespace launcher::test
