/*
 * Picks the decimal mark from LANG: "en_US.UTF-8" gives a point; unset, empty or Turkish gives a
 * comma.
 */
#include "common/text.h"
#include "dialogs/dialogs.h"
#include "platform/process.h"

namespace launcher {

std::string decimal_separator() {
  const auto lang = platform::environment("LANG");
  if (lang && !lang->empty() && !ascii_istarts_with(*lang, "tr")) return ".";
  return ",";
}

}  // namespace launcher
