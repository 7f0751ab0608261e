#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/thread.h"

namespace launcher {

// work(i) for every i below count, on the calling thread and up to max_threads - 1 helpers, a
// helper only for each per_thread items there are. Mostly for calls that wait on the disk, where
// many at once let it take them together. False when a helper ended abnormally (what it took is
// then unfinished).
template <typename Work>
bool on_threads(std::size_t count, std::size_t max_threads, std::size_t per_thread, const char* name, Work work) {
  constexpr std::size_t STACK_SIZE = 256 * 1024;
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<platform::ThreadHandle> helpers;
  const std::size_t threads = std::min(max_threads, count / std::max<std::size_t>(per_thread, 1));
  for (std::size_t t = 1; t < threads; ++t) {
    auto handle = platform::spawn(name, STACK_SIZE, take);
    if (handle.started()) helpers.push_back(std::move(handle));
  }
  take();
  bool all_ran = true;
  for (auto& helper : helpers) {
    if (!helper.join()) all_ran = false;
  }
  return all_ran;
}

}  // namespace launcher
