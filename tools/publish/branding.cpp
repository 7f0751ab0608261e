/*
 * Turns a tenant's branding file into the JSON document the launcher reads, and judges its colours
 * and logo on the way. read_branding validates the file and stops at the first problem; colours
 * stay as the text the tenant wrote, once launcher_color has shown that they can be read.
 * contrast_warnings parses those texts again to measure them against fixed window fills, and it
 * only advises, never refuses. bootstrap_json writes the members that are set and takes the logo's
 * address from its caller. The functions share no state beyond constant tables.
 */
#include "publish/branding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/file.h"

namespace launcher::publish {

using nlohmann::json;

namespace {

// A branding file is a few lines of JSON; anything this large is a wrong path.
constexpr std::size_t BRANDING_FILE_LIMIT = 1024 * 1024;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one decimal colour channel from 0 to 255, allowing white space around it and one leading
// plus sign. "+255" is read, while "256", "-1" and "1.5" give nothing.
std::optional<uint8_t> component(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The length is limited before any digit is read, which keeps the value at 999 or less. Leading
  // zeros count too, so "0255" is refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// The window's fills behind text (panel and boxes), and which text each tenant colour paints.
constexpr BrandColor PANEL_FILL{15, 17, 21};
constexpr BrandColor BOX_FILL{31, 41, 55};
// The warning text in contrast_warnings spells this bound out as 3:1, so the two have to change
// together.
constexpr double MIN_TEXT_CONTRAST = 3.0;

// One place where a branding colour is used as text. The member pointer lets a single loop read
// whichever colour a row is about; a colour drawn on two fills has two rows and can cause two
// warnings.
struct TextUse {
  std::optional<std::string> Branding::*member;
  const char* colour_name;
  const char* text;
  BrandColor fill;
  const char* fill_name;
};

constexpr TextUse TEXT_USES[] = {
    {&Branding::primary, "primary", "the card values", BOX_FILL, "card fill"},
    {&Branding::primary, "primary", "the title's last letters", PANEL_FILL, "panel fill"},
    {&Branding::secondary, "secondary", "the title's first letters", PANEL_FILL, "panel fill"},
    {&Branding::accent, "accent", "the percentage", PANEL_FILL, "panel fill"},
    {&Branding::accent, "accent", "the status line", BOX_FILL, "status box fill"},
};

// WCAG's relative luminance of an sRGB colour.
double relative_luminance(BrandColor c) {
  // Undoes the sRGB transfer curve for one channel, giving 0 for 0 and 1 for 255. Very dark values
  // lie on the curve's straight part, the others on its power part.
  const auto linear = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// Has three outcomes: a missing or null member is a success without a value, a member that is not
// a string or is blank is an error, and anything else comes back trimmed. "where" is put in front
// of the error text.
Result<std::optional<std::string>, std::string> text_member(const json& object, const char* name,
                                                            std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(fmt::format("{}\"{}\" must be a string", where, name));
  const std::string value(trim(it->get_ref<const std::string&>()));
  if (value.empty()) return unexpected(fmt::format("{}\"{}\" must not be empty", where, name));
  return std::optional<std::string>(value);
}

}  // namespace

std::optional<BrandColor> launcher_color(std::string_view text) {
  text = trim(text);
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
    for (char c : digits) {
      if (!is_hex(c)) return std::nullopt;
    }
    if (digits.size() == 3) {
      // Multiplying by 17 repeats a hex digit: "a" is 10, and 10 * 17 = 170, which is 0xaa.
      return BrandColor{static_cast<uint8_t>(hex_value(digits[0]) * 17),
                        static_cast<uint8_t>(hex_value(digits[1]) * 17),
                        static_cast<uint8_t>(hex_value(digits[2]) * 17)};
    }
    // For "#80ff0000" the pairs are read from position 2 on, giving 255, 0, 0.
    const std::size_t at = digits.size() == 8 ? 2 : 0;  // a leading alpha is not used
    const auto pair = [&](std::size_t i) {
      return static_cast<uint8_t>(hex_value(digits[at + i]) * 16 + hex_value(digits[at + i + 1]));
    };
    return BrandColor{pair(0), pair(2), pair(4)};
  }
  // Lower case makes "RGB(" and "Rgba(" match as well. "inner" is a view into this string, so the
  // string has to outlive the parsing below.
  const std::string lower = ascii_lower(text);
  std::string_view inner = lower;
  if (inner.starts_with("rgba("))
    inner.remove_prefix(5);
  else if (inner.starts_with("rgb("))
    inner.remove_prefix(4);
  else
    return std::nullopt;
  if (!inner.ends_with(')')) return std::nullopt;
  inner.remove_suffix(1);
  uint8_t rgb[3] = {};
  std::size_t parts = 0, start = 0;
  // Stops once three channels are read, so whatever follows the third comma, such as an alpha, is
  // not examined under either prefix. The end of the text closes a piece like a comma does;
  // "rgb(1,2)" yields two parts and is refused below.
  for (std::size_t i = 0; i <= inner.size() && parts < 3; ++i) {
    if (i == inner.size() || inner[i] == ',') {
      const auto value = component(inner.substr(start, i - start));
      if (!value) return std::nullopt;
      rgb[parts++] = *value;
      start = i + 1;
    }
  }
  if (parts != 3) return std::nullopt;
  return BrandColor{rgb[0], rgb[1], rgb[2]};
}

bool is_launcher_color(std::string_view text) { return launcher_color(text).has_value(); }

double contrast_ratio(BrandColor a, BrandColor b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05 keeps
  // the divisor above zero: white on black is 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<std::string> contrast_warnings(const Branding& branding) {
  std::vector<std::string> warnings;
  for (const TextUse& use : TEXT_USES) {
    const std::optional<std::string>& value = branding.*(use.member);
    if (!value) continue;
    const auto color = launcher_color(*value);
    // An unreadable colour is skipped here, as read_branding already reports it as an error.
    if (!color) continue;
    const double ratio = contrast_ratio(*color, use.fill);
    if (ratio >= MIN_TEXT_CONTRAST) continue;
    warnings.push_back(fmt::format(
        "the {} colour {} gives {} a contrast of {:.1f}:1 against the {} it is drawn on; below 3:1 it is hard "
        "to read",
        use.colour_name, *value, use.text, ratio, use.fill_name));
  }
  return warnings;
}

std::optional<std::string> logo_extension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpg";
  return std::nullopt;
}

Result<Branding, std::string> read_branding(const std::filesystem::path& file) {
  auto read = platform::read_whole_file(file, BRANDING_FILE_LIMIT);
  if (!read)
    return unexpected(fmt::format("cannot read the branding file {}: {}", file.string(), read.error().message()));
  const std::string& text = *read;
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return unexpected(fmt::format("branding file {}: {}", file.string(), e.what()));
  }
  const std::string where = fmt::format("branding file {}: ", file.string());
  if (!root.is_object()) return unexpected(where + "must be a JSON object");
  // Unknown members are refused so that a misspelt name is reported instead of being silently
  // ignored. A new member has to be added to this list as well as read below.
  for (const auto& [key, value] : root.items()) {
    if (key != "name" && key != "title" && key != "logo" && key != "colors") {
      return unexpected(fmt::format("{}unknown member \"{}\" (known: name, title, logo, colors)", where, key));
    }
  }
  Branding branding;
  auto name = text_member(root, "name", where);
  if (!name) return unexpected(name.error());
  branding.name = *name;
  auto title = text_member(root, "title", where);
  if (!title) return unexpected(title.error());
  branding.title = *title;
  auto logo = text_member(root, "logo", where);
  if (!logo) return unexpected(logo.error());
  // An absolute logo path replaces the folder, as path's "/" operator does. Whether the image
  // exists is not checked here.
  if (*logo) branding.logo = file.parent_path() / **logo;

  if (const auto it = root.find("colors"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return unexpected(where + "\"colors\" must be an object");
    const std::string colors_where = where + "colors: ";
    for (const auto& [key, value] : it->items()) {
      if (key != "primary" && key != "secondary" && key != "accent") {
        return unexpected(
            fmt::format("{}unknown colour \"{}\" (known: primary, secondary, accent)", colors_where, key));
      }
    }
    // Both arrays are walked with one index, so their order must stay the same.
    std::optional<std::string>* slots[] = {&branding.primary, &branding.secondary, &branding.accent};
    const char* names[] = {"primary", "secondary", "accent"};
    for (int i = 0; i < 3; ++i) {
      auto color = text_member(*it, names[i], colors_where);
      if (!color) return unexpected(color.error());
      if (*color && !is_launcher_color(**color)) {
        return unexpected(
            fmt::format("{}\"{}\" is \"{}\", which the launcher does not read as a colour "
                        "(use #rgb, #rrggbb, #aarrggbb or rgb(r, g, b))",
                        colors_where, names[i], **color));
      }
      *slots[i] = *color;
    }
  }
  return branding;
}

// The logo comes from logo_url alone; branding.logo is a local path and is not written. "server"
// appears only with a name, whereas "bootstrap" is written even when empty, so an empty branding
// gives an object holding just an empty "bootstrap".
std::string bootstrap_json(const Branding& branding, const std::optional<std::string>& logo_url) {
  json root = json::object();
  if (branding.name) root["server"]["name"] = *branding.name;
  json bootstrap = json::object();
  if (branding.title) bootstrap["title"] = *branding.title;
  if (logo_url) bootstrap["logo"] = *logo_url;
  json colors = json::object();
  if (branding.primary) colors["primary"] = *branding.primary;
  if (branding.secondary) colors["secondary"] = *branding.secondary;
  if (branding.accent) colors["accent"] = *branding.accent;
  if (!colors.empty()) bootstrap["colors"] = std::move(colors);
  root["bootstrap"] = std::move(bootstrap);
  return root.dump(2) + "\n";
}

}  // namespace launcher::publish
