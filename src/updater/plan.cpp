#include "updater/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/file_times.h"
#include "platform/thread.h"
#include "updater/commit_record.h"
#include "updater/file_crc32.h"
#include "updater/own_files.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {
constexpr const char* INVALID_PATH_TEXT = "Geçersiz dosya yolu: {}";
constexpr const char* SHARED_STAGING_TEXT = "İndirme klasörü başka bir dosyayla çakışıyor: {}";
constexpr double MTIME_TOLERANCE_SECONDS = 1.0;

// The scan of a long list is one stat() and a few keys per name, spread over a few threads; a
// short list is not worth the threads.
constexpr std::size_t SCAN_THREADS_MAX = 8;
constexpr std::size_t SCAN_JOBS_PER_THREAD = 512;
constexpr std::size_t SCAN_CHUNK = 64;
constexpr std::size_t SCAN_STACK_SIZE = 256 * 1024;

// What the scan learns about one listed name; the decisions that depend on earlier entries
// (duplicates, shared staging names) and every report are made afterwards, in list order. A long
// list is held once already, as its jobs: beside them each name keeps two numbers, and texts only
// when its file is to be installed.
struct Examined {
  bool done = false;
  bool valid = false;  // a safe name that is not one of the launcher's own files
  bool needed = false;
  uint64_t name_hash = 0;  // of the de-duplication key; equal numbers are compared by their texts
  uint64_t staging = 0;    // the staging name's digest: equal exactly when the names are
  std::string relative;    // only when needed
};

// Whether the installed file must be replaced, by what one stat() of it told.
bool update_needed(const Result<platform::FileFacts, std::error_code>& facts, int64_t file_size,
                   int64_t last_modified) {
  if (!facts) {
    const std::error_code ec = facts.error();
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::permission_denied;
  }
  if (facts->type != fs::file_type::regular) return true;
  if (last_modified > 0 && std::fabs(facts->modified - static_cast<double>(last_modified)) > MTIME_TOLERANCE_SECONDS) {
    return true;
  }
  return static_cast<int64_t>(facts->size) != file_size;
}

// The de-duplication key: the relative path, fully lower-cased.
std::optional<std::string> lowered_key_of(const DownloadJob& job) {
  auto relative = relative_name_of(job.name);
  if (!relative) return std::nullopt;
  return unicode_lower(*relative);
}

// The installed file's facts, through the game folder's descriptor where there is one.
Result<platform::FileFacts, std::error_code> facts_of(int game_fd, const fs::path& game_dir,
                                                      const std::string& relative) {
  if (game_fd >= 0) return platform::file_facts_at(game_fd, relative.c_str());
  return platform::file_facts(game_dir / relative);
}

// A file an unclean end of a commit may have left with its listed name, size and time but without
// its data. Compared with the list's CRC-32 (the record's where the list gives none); a file that
// cannot be read is taken as wrong.
bool content_differs(const DownloadJob& job, const std::string& relative, const fs::path& game_dir,
                     const UnfinishedCommit* unfinished) {
  if (unfinished == nullptr) return false;
  const RecordedFile* recorded = unfinished->find(relative);
  if (recorded == nullptr) return false;
  return file_crc32(game_dir / relative) != job.crc32.value_or(recorded->crc32);
}

void examine(const DownloadJob& job, int game_fd, const fs::path& game_dir, std::string_view executable_name,
             const UnfinishedCommit* unfinished, Examined& out) {
  auto relative = relative_name_of(job.name);
  if (relative && !is_launcher_own_path(*relative, executable_name)) {
    out.valid = true;
    const std::string lower = unicode_lower(*relative);
    out.name_hash = std::hash<std::string>{}(lower);
    out.staging = staging_digest_of_lowered(lower, job.version);
    out.needed = update_needed(facts_of(game_fd, game_dir, *relative), job.file_size, job.last_modified) ||
                 content_differs(job, *relative, game_dir, unfinished);
    if (out.needed) out.relative = std::move(*relative);
  }
  out.done = true;
}

void examine_all(const std::vector<DownloadJob>& jobs, const fs::path& game_dir, std::string_view executable_name,
                 const UnfinishedCommit* unfinished, std::vector<Examined>& facts) {
  // Names are looked up from the game folder's descriptor: the kernel then walks only their own
  // parts. Without it (the folder cannot be opened) each full path is looked up.
  const auto folder = platform::File::open(game_dir, platform::File::FOLDER);
  const int game_fd = folder ? folder->descriptor() : -1;
  const std::size_t wanted = jobs.size() / SCAN_JOBS_PER_THREAD;
  const std::size_t threads =
      std::min({wanted, SCAN_THREADS_MAX, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::size_t start = next.fetch_add(SCAN_CHUNK);
      if (start >= jobs.size()) return;
      const std::size_t end = std::min(jobs.size(), start + SCAN_CHUNK);
      for (std::size_t i = start; i < end; ++i) {
        examine(jobs[i], game_fd, game_dir, executable_name, unfinished, facts[i]);
      }
    }
  };
  std::vector<platform::ThreadHandle> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.push_back(platform::spawn("plan-scan", SCAN_STACK_SIZE, work));
  work();
  for (auto& helper : helpers) helper.join();
  // A helper that did not start or ended early leaves its entries to this thread.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!facts[i].done) examine(jobs[i], game_fd, game_dir, executable_name, unfinished, facts[i]);
  }
}

// A table of the names' numbers, open-addressed in one block: one insertion per listed name, and
// a node-based set would allocate (and later free) a node for every one of tens of thousands.
// Sized for the names it is to hold at three quarters full at most, so a miss ends after a few
// slots and a free one is always found.
class NumberTable {
 public:
  explicit NumberTable(std::size_t expected) {
    std::size_t room = 16;
    while (room / 4 * 3 < expected) room *= 2;
    slots_.resize(room);
    mask_ = room - 1;
  }

  // The value held for `number`, and whether it was just inserted (holding `value`).
  std::pair<std::size_t&, bool> find_or_insert(uint64_t number, std::size_t value) {
    auto [slot, fresh] = place(number);
    if (fresh) slot.value = value;
    return {slot.value, fresh};
  }

 private:
  static constexpr std::size_t FREE = static_cast<std::size_t>(-1);
  struct Slot {
    uint64_t number = 0;
    std::size_t value = FREE;
  };

  std::pair<Slot&, bool> place(uint64_t number) {
    // The numbers are digests already; the multiplication spreads any that differ only in high bits.
    std::size_t at = static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    for (;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.value == FREE) {
        slot.number = number;
        return {slot, true};
      }
      if (slot.number == number) return {slot, false};
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Later duplicates of a key, by number first; a number seen twice has the texts of all its
// holders compared, so two different names never count as one.
class SeenKeys {
 public:
  SeenKeys(const std::vector<DownloadJob>& jobs, std::size_t expected) : jobs_(jobs), first_(expected) {}

  // False when an earlier job inserted the same key.
  bool insert(std::size_t index, uint64_t hash) {
    auto [holder, fresh] = first_.find_or_insert(hash, index);
    if (fresh) return true;
    if (holder != MOVED) {
      texts_.insert(lowered_key_of(jobs_[holder]).value_or(std::string()));
      holder = MOVED;
    }
    return texts_.insert(lowered_key_of(jobs_[index]).value_or(std::string())).second;
  }

 private:
  static constexpr std::size_t MOVED = static_cast<std::size_t>(-2);
  const std::vector<DownloadJob>& jobs_;
  NumberTable first_;                      // number -> the one job holding it so far
  std::unordered_set<std::string> texts_;  // keys of every job whose number was seen twice
};

}  // namespace

// One stat() per listed file: a no-op start over tens of thousands of files is mostly this.
bool needs_update(const DownloadJob& job) {
  return update_needed(platform::file_facts(job.target_path), job.file_size, job.last_modified);
}

std::vector<DownloadJob> build_plan(std::vector<DownloadJob> jobs, const fs::path& game_dir, Reporter& reporter,
                                    std::string_view executable_name, const UnfinishedCommit* unfinished) {
  const fs::path staging = staging_dir_of(game_dir);
  std::vector<Examined> facts(jobs.size());
  examine_all(jobs, game_dir, executable_name, unfinished, facts);

  SeenKeys seen(jobs, jobs.size());
  NumberTable staging_names(jobs.size());
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const DownloadJob& job = jobs[i];
    Examined& fact = facts[i];
    if (!fact.valid) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(INVALID_PATH_TEXT, job.name));
      continue;
    }
    if (!seen.insert(i, fact.name_hash)) continue;
    // Two jobs in one part file or job folder would overwrite each other's bytes.
    if (!staging_names.find_or_insert(fact.staging, i).second) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(SHARED_STAGING_TEXT, job.name));
      continue;
    }
    if (fact.needed) kept.push_back(i);
  }
  // Moved only now: a later duplicate may still need an earlier job's name. A plan of most of the
  // list is closed up in the list's own room rather than held beside it.
  const PathText::SharedFolder game_text = PathText::shared_folder(game_dir);
  const PathText::SharedFolder staging_text = PathText::shared_folder(staging);
  const auto fill = [&](DownloadJob& job, Examined& fact) {
    job.relative_path = std::move(fact.relative);
    job.target_path = PathText(game_text, game_dir / job.relative_path);
    job.staging_name = staging_name_of_digest(fact.staging);
    job.job_dir = PathText(staging_text, job_dir_of(staging, job.staging_name));
    job.part_path = PathText(staging_text, part_path_of(staging, job.staging_name));
  };
  std::vector<DownloadJob> plan;
  if (kept.size() * 2 >= jobs.size()) {
    std::size_t out = 0;
    for (const std::size_t i : kept) {
      if (out != i) jobs[out] = std::move(jobs[i]);
      fill(jobs[out], facts[i]);
      ++out;
    }
    jobs.resize(out);
    plan = std::move(jobs);
  } else {
    plan.reserve(kept.size());
    for (const std::size_t i : kept) {
      plan.push_back(std::move(jobs[i]));
      fill(plan.back(), facts[i]);
    }
  }
  return plan;
}

}  // namespace launcher
