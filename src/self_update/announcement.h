#pragma once
// Reading the update server's launcher announcement: tagged text such as a small XML document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version_parts.h"
#include "self_update/self_update.h"

namespace launcher {

// The text between the first "<name>" and the first "</name>" after it; nothing when either is
// missing.
std::optional<std::string_view> read_tag(std::string_view text, std::string_view name);
// The five character references the server may use, "&amp;" last.
std::string decode_entities(std::string_view text);
// Decimal, optional "+"; anything else is 0.
uint64_t parse_size_text(std::string_view text);
// Hexadecimal, optional "+", no "0x"; anything else is absent.
std::optional<uint32_t> parse_crc32_hex(std::string_view text);
bool parse_mandatory(std::string_view text);
// True when `server` is newer than `own` (missing positions count as 0).
bool is_newer_version(const std::vector<uint32_t>& server, const std::vector<uint32_t>& own);

// UpToDate, Available, or Invalid("güncelleme bilgisi okunamadı").
SelfUpdateCheck read_announcement(std::string_view body);

}  // namespace launcher
