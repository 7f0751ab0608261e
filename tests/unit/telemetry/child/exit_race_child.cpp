// Returns from main while a thread is still logging through telemetry: whatever that thread
// reaches during the process's static destructors must still be there.
//
//   exit_race_child <dsn> <folder>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/thread.h"
#include "telemetry/telemetry.h"

namespace {
std::atomic<bool> logging{false};  // trivially destructible: safe to touch after main returns
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  launcher::telemetry_init_with(argv[1], "tessaly", std::filesystem::path(argv[2]));
  launcher::platform::spawn("", 0, [] {
    for (unsigned i = 0;; ++i) {
      launcher::telemetry_log("Dosya indirilemedi: parca-" + std::to_string(i) + ".pak", i % 2 == 0 ? "error" : "info");
      launcher::capture_exception("game-launch", "System.Exception", "hata " + std::to_string(i), false);
      if (i == 20) logging = true;
    }
  });
  while (!logging) {
  }
  return 0;
}
