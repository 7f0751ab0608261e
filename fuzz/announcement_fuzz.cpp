// libs: self_update
// The launcher announcement on arbitrary bytes. An accepted one has a usable address, a version
// read from its own text, and decoding never grows a text (every reference is longer than what it
// stands for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "self_update/announcement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (launcher::decode_entities(text).size() > text.size()) std::abort();
  (void)launcher::parse_version_parts(text);
  (void)launcher::parse_size_text(text);
  (void)launcher::parse_crc32_hex(text);

  const launcher::SelfUpdateCheck check = launcher::read_announcement(text);
  if (const auto* available = std::get_if<launcher::SelfUpdateCheck::Available>(&check.value)) {
    const auto& info = available->info;
    if (info.url.empty()) std::abort();
    if (info.version_parts != launcher::parse_version_parts(info.version_text)) std::abort();
    if (!launcher::read_tag(text, "version") || !launcher::read_tag(text, "url")) std::abort();
  }
  return 0;
}
