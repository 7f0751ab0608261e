#pragma once
// Error events: the common event body, the breadcrumb trail every event carries, exception,
// updater error, log-error and panic reports.

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/guarded.h"
#include "platform/crash.h"

namespace launcher {

inline constexpr std::size_t MAX_BREADCRUMBS = 100;
inline constexpr std::size_t BREADCRUMB_MESSAGE_LENGTH = 500;

using BreadcrumbRing = std::deque<nlohmann::json>;
// A poisoned ring drops new breadcrumbs and gives events an empty list.
Guarded<BreadcrumbRing>& breadcrumb_ring();
void clear_breadcrumbs();

// Records one breadcrumb when the breadcrumb bucket admits it at now_ms.
void add_breadcrumb(std::string_view message, std::string_view level, int64_t now_ms);
// The members every event shares; "extra" carries "sentry_dropped" once anything was dropped.
nlohmann::json build_event(std::string_view level, std::string_view category);
// The "exception" member: one value with the type, the scrubbed message and the mechanism.
nlohmann::json exception_member(std::string_view type, std::string_view message, std::string_view mechanism,
                                bool handled);
// A log-error event for an error line not reported before.
void report_log_error(std::string_view line);
// The fatal "panic" event, sent on the crashing thread.
void report_panic(const platform::CrashInfo& info);
// "panicked at {file}:{line}:{column}", then ":" and a line feed and the message when there is one.
std::string panic_description(const platform::CrashInfo& info);

}  // namespace launcher
