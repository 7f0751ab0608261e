// libs: branding
// The appearance cache reader on arbitrary bytes; an accepted document, written out again, must
// read back as the same appearance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "branding/appearance.h"

namespace {

bool same(const launcher::Appearance& a, const launcher::Appearance& b) {
  return a.title == b.title && a.display_name == b.display_name && a.primary == b.primary &&
         a.secondary == b.secondary && a.accent == b.accent && a.logo_url == b.logo_url &&
         a.logo_modified == b.logo_modified;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto appearance = launcher::parse_appearance_document(text);
  if (!appearance) return 0;
  const auto again = launcher::parse_appearance_document(launcher::appearance_document(*appearance));
  if (!again || !same(*appearance, *again)) std::abort();
  return 0;
}
