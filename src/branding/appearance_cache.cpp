/*
 * Turns the cached look into an Appearance and back, and stores cache files. On load the document
 * text is parsed strictly and the logo bytes are then added from their own file, so damage to one
 * does not lose the other. The field readers signal a wrong type by throwing Damaged, which
 * parse_appearance_document catches along with the library's exceptions, so its callers see just
 * an empty optional. Writing fills an ordered object in which absent fields become null, and the
 * reader takes null as absent, which keeps such fields absent across a round trip.
 */
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "branding/appearance.h"
#include "branding/refresh.h"
#include "platform/file.h"

namespace launcher {

namespace {

using nlohmann::json;

// Thrown inside the reader only; the caller sees "no document".
struct Damaged {};

// Absent and null both read as no value; a present value of another type condemns the whole
// document through Damaged, not just this field.
std::optional<std::string> read_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Damaged{};
  return it->get<std::string>();
}

// Takes whole numbers from 0 to 255: 255 passes, while 256, -1 and 1.5 match no return and reach
// the throw.
uint8_t read_component(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v <= 255) return static_cast<uint8_t>(v);
  } else if (value.is_number_integer()) {  // "-0" arrives as a signed zero
    const auto v = value.get<int64_t>();
    if (v >= 0 && v <= 255) return static_cast<uint8_t>(v);
  }
  throw Damaged{};
}

std::optional<Rgb> read_color(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array() || it->size() != 3) throw Damaged{};
  return Rgb{read_component((*it)[0]), read_component((*it)[1]), read_component((*it)[2])};
}

// Our own document is a few hundred bytes; anything much larger is not one.
constexpr std::size_t APPEARANCE_BYTE_LIMIT = 1024 * 1024;

std::optional<std::string> read_cache_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = platform::read_whole_file(path, max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json color_or_null(const std::optional<Rgb>& color) {
  if (!color) return nullptr;
  return nlohmann::ordered_json::array({color->r, color->g, color->b});
}

}  // namespace

std::optional<Appearance> parse_appearance_document(std::string_view text) {
  // The library keeps the last of two equal keys; the cache must not guess, so a repeated key of
  // the document's object is caught while parsing.
  std::set<std::string> keys;
  bool repeated = false;
  // Keys of the outer object arrive at depth 1; deeper ones are passed over, so
  // {"x":{"a":1,"a":2}} does not count as a repeat. The insert reports false for a key already in
  // the set.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // True keeps the parsed element; the repeat is judged once parsing has ended.
    return true;
  };
  try {
    const json document = json::parse(text.begin(), text.end(), watch);
    if (repeated || !document.is_object()) return std::nullopt;
    Appearance appearance;
    appearance.title = read_text(document, "title");
    appearance.display_name = read_text(document, "display_name");
    appearance.primary = read_color(document, "primary");
    appearance.secondary = read_color(document, "secondary");
    appearance.accent = read_color(document, "accent");
    appearance.logo_url = read_text(document, "logo_url");
    appearance.logo_modified = read_text(document, "logo_modified");
    return appearance;
  } catch (const Damaged&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Appearance load_appearance(const std::filesystem::path& branding_dir) {
  Appearance appearance;
  if (const auto text = read_cache_file(branding_dir / APPEARANCE_FILE, APPEARANCE_BYTE_LIMIT)) {
    appearance = parse_appearance_document(*text).value_or(Appearance{});
  }
  // Comes after the document is read, because the assignment above replaces the whole Appearance
  // and would drop logo bytes set earlier.
  if (auto logo = read_cache_file(branding_dir / LOGO_FILE, LOGO_BYTE_LIMIT); logo && !logo->empty()) {
    appearance.logo_bytes = std::move(*logo);
  }
  return appearance;
}

std::string appearance_document(const Appearance& appearance) {
  // The ordered type keeps insertion order, so the assignments below fix the key order in the
  // file; plain json would sort the keys by name.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["title"] = text_or_null(appearance.title);
  document["display_name"] = text_or_null(appearance.display_name);
  document["primary"] = color_or_null(appearance.primary);
  document["secondary"] = color_or_null(appearance.secondary);
  document["accent"] = color_or_null(appearance.accent);
  document["logo_url"] = text_or_null(appearance.logo_url);
  document["logo_modified"] = text_or_null(appearance.logo_modified);
  // Texts come from parsed JSON and are valid UTF-8; replacing keeps a stray byte from throwing.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void, std::string> write_cache_file(const std::filesystem::path& branding_dir, std::string_view name,
                                           std::string_view bytes) {
  std::error_code error;
  // A folder that already exists is no error here, and this overload reports a file system failure
  // through the error code instead of throwing.
  std::filesystem::create_directories(branding_dir, error);
  if (error) return unexpected(error.message());
  auto written = platform::write_file_atomically(branding_dir / name, bytes);
  if (!written) return unexpected(written.error().message());
  return {};
}

}  // namespace launcher
