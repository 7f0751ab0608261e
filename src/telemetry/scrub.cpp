// The two scrubbing stages. The patterns are compiled once per process and then shared read-only
// by every thread; each call makes its own match data.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <string>

#include "common/text.h"
#include "telemetry/telemetry.h"

namespace launcher {

namespace {

constexpr std::size_t SCRUB_LENGTH = 2000;
constexpr std::size_t NORMALIZE_INPUT_LENGTH = 300;
constexpr std::size_t NORMALIZE_OUTPUT_LENGTH = 120;

struct PatternSource {
  const char* pattern;
  const char* replacement;
};

// In table order; scrub_secrets applies 9, 8, 10 and normalize_text then 1 to 7.
constexpr std::array<PatternSource, 10> SOURCES{{
    {R"re("[^"]*"|'[^']*')re", "<s>"},
    {R"re([A-Za-z]:[\\/][^\s"'|,;]*)re", "<path>"},
    {R"re((^|[^\w.])/(?:[\w.-]+/)+[\w.-]*)re", "${1}<path>"},
    {R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re", "<guid>"},
    {R"re(\b0x[0-9a-fA-F]+\b|\b[0-9a-fA-F]*\d[0-9a-fA-F]*[a-fA-F][0-9a-fA-F]*\b|\b[0-9a-fA-F]*[a-fA-F][0-9a-fA-F]*\d[0-9a-fA-F]*\b)re",
     "<hex>"},
    {R"re(\d+)re", "#"},
    {R"re(\s+)re", " "},
    {R"re((?i)\b(password|passwd|pwd|secret|token|access_token|refresh_token|ticket|api[_-]?key|apikey|signature|x-signature|authorization|session[_-]?key|private[_-]?key)\b(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;|&]+))re",
     "${1}${2}***"},
    {R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer ***"},
    {R"re(\b[0-9a-fA-F]{32,}\b)re", "<hex>"},
}};

class ScrubPatterns {
 public:
  ScrubPatterns() {
    for (std::size_t i = 0; i < SOURCES.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      codes_[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SOURCES[i].pattern), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      // Without JIT support the interpreter runs the same pattern.
      if (codes_[i] != nullptr) (void)pcre2_jit_compile(codes_[i], PCRE2_JIT_COMPLETE);
    }
  }
  ~ScrubPatterns() {
    for (auto* code : codes_) pcre2_code_free(code);
  }
  ScrubPatterns(const ScrubPatterns&) = delete;
  ScrubPatterns& operator=(const ScrubPatterns&) = delete;

  // Replaces every match of pattern `number` (1 to 10). The text must be valid UTF-8.
  std::string replace(std::size_t number, const std::string& text) const {
    const pcre2_code* code = codes_[number - 1];
    if (code == nullptr || text.empty()) return text;
    const std::string_view replacement = SOURCES[number - 1].replacement;
    constexpr uint32_t OPTIONS = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                 PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    for (uint32_t extra : {0u, static_cast<uint32_t>(PCRE2_NO_JIT)}) {
      std::string out(text.size() + text.size() / 2 + 64, '\0');
      for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        const int rc =
            pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, OPTIONS | extra, nullptr,
                             nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                             reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
          out.resize(length);
          return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(length, '\0');  // the length needed, terminating zero included
      }
      // A JIT stack limit gets a second try with the interpreter.
    }
    return text;
  }

 private:
  std::array<pcre2_code*, 10> codes_{};
};

const ScrubPatterns& patterns() {
  // Never destroyed: a thread still logging while main returns must not find the patterns freed.
  static const auto* compiled = new ScrubPatterns();
  return *compiled;
}

// The patterns need well-formed UTF-8; anything else is repaired first.
std::string valid_text(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text); }

}  // namespace

std::string scrub_secrets(std::string_view text) {
  if (text.empty()) return "";
  std::string result = valid_text(text);
  if (utf8_length(result) > SCRUB_LENGTH) result = std::string(utf8_prefix(result, SCRUB_LENGTH)) + "...";
  const ScrubPatterns& p = patterns();
  result = p.replace(9, result);
  result = p.replace(8, result);
  result = p.replace(10, result);
  return result;
}

std::string normalize_text(std::string_view text) {
  if (text.empty()) return "";
  std::string result = valid_text(text);
  if (utf8_length(result) > NORMALIZE_INPUT_LENGTH) result = std::string(utf8_prefix(result, NORMALIZE_INPUT_LENGTH));
  result = scrub_secrets(result);
  const ScrubPatterns& p = patterns();
  for (std::size_t number = 1; number <= 7; ++number) result = p.replace(number, result);
  result = std::string(trim(result));
  if (utf8_length(result) > NORMALIZE_OUTPUT_LENGTH) result = std::string(utf8_prefix(result, NORMALIZE_OUTPUT_LENGTH));
  return result;
}

}  // namespace launcher
