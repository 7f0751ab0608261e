/*
 * Runs the session worker from start to finish and checks the state it leaves: outcome, history,
 * status, error log and files on disk. A test first sets up a local server's answers, the game
 * folder and, where a dialog is expected, a fake zenity, then makes one blocking run and reads the
 * results through its own copy of the session handle. The two announcements and the file list must
 * be served before the run, since the worker asks for them during it. The last tests leave the
 * worker out and drive log saving, the log's file name and the reporter directly.
 */
#include "session/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <stop_token>

#include "fake_zenity.h"
#include "session/session_reporter.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

namespace launcher {
namespace {

using test::FakeZenity;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::TempDir;
using test::TestServer;
using test::write_file;
namespace fs = std::filesystem;

// Both names count as critical for launching: with only zarn.dylib on disk, an offline run stops
// and names tiledata.mul as the one lacking.
const std::vector<std::pair<std::string, std::string>> GAME{{"zarn.dylib", "library bytes"},
                                                            {"tiledata.mul", "tiles tiles tiles"}};

// One session against a local server, run on the test's thread.
struct Session {
  TestServer server;
  TempDir game;
  // The worker's config gets a copy of this handle. Copies share one session, which is how the
  // test sees what the worker wrote after the config has been moved away.
  SessionHandle handle = SessionHandle::create();
  std::stop_source stop;

  // Both variables are cleared for the whole process, and nothing in this struct puts them back.
  Session() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // The handler runs later, when the worker asks, so body and status are captured by value. The
  // status is overwritten after the reply is built, which lets an error answer still carry a body.
  void announce(std::string body, int status = 200) {
    server.serve("/api/client/v3/updater", [body, status](const SeenRequest&) {
      Reply r = Reply::ok(body);
      r.status = status;
      return r;
    });
  }
  void announce_current() { announce("<version>3.1.4</version><url>https://x/l.zip</url>"); }
  // The file list of GAME; `missing` packages answer 404.
  void serve_game(const std::set<std::string>& missing = {}) {
    std::string items;
    for (const auto& [name, content] : GAME) {
      const std::string path = "/p/" + name + ".zip";
      // A package answering 404 is still listed below, so the worker learns of the file and fails
      // only when downloading it.
      if (missing.count(name) != 0) {
        server.serve(path, [](const SeenRequest&) { return Reply::status_only(404); });
      } else {
        server.serve_body(path, test::make_zip({{name, content}}));
      }
      // The comma goes in front of each entry except the first, decided by whether items is still
      // empty. Doubled braces are literal ones to fmt. The size is that of the unpacked content,
      // not of the zip.
      items +=
          fmt::format(R"({}{{"zip_file":{{"url":"{}"}},"original_file":{{"name":"{}","size":{},"last_modified":0}}}})",
                      items.empty() ? "" : ",", server.url(path), name, content.size());
    }
    server.serve("/api/client/v3/filelist",
                 [list = R"({"zip_files":[)" + items + "]}"](const SeenRequest&) { return Reply::ok(list); });
  }
  void install_game() {
    for (const auto& [name, content] : GAME) write_file(game / name, content);
  }

  SessionState run() { return run_with(server.base_url()); }
  // Returns only when the worker has finished, so the snapshot copied at the end is the final
  // state. The separate base address lets a test point the worker away from the local server.
  SessionState run_with(const std::string& base_url) {
    WorkerConfig config;
    config.base_url = base_url;
    config.game_dir = game.path();
    config.executable_path = game / "client";
    config.session = handle;
    config.stop = stop.get_token();
    config.branding_result = std::make_shared<BrandingResult>();
    run_session_worker(std::move(config));
    return *handle.snapshot();
  }
  std::string error_log() const { return *handle.error_log()->copy(); }
};

bool has_entry(const SessionState& s, std::string_view text, HistoryKind kind) {
  for (const auto& e : s.history) {
    if (e.text == text && e.kind == kind) return true;
  }
  return false;
}

// Takes a port that was just in use: the inner scope destroys the server before the address is
// returned, so the worker meets a port whose listener is gone.
std::string unreachable_base() {
  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(SessionWorker, CurrentLauncherUpdatesTheGameAndLaunches) {
  Session s;
  s.announce_current();
  s.serve_game();
  const SessionState state = s.run();
  EXPECT_EQ(state.outcome, SessionOutcome::launch_game());
  EXPECT_EQ(read_file(s.game / "tiledata.mul"), "tiles tiles tiles");
  EXPECT_TRUE(has_entry(state, "Uygulama güncel.", HistoryKind::Check));
  EXPECT_TRUE(has_entry(state, "Oyun dosyaları kontrol ediliyor...", HistoryKind::Info));
  // Must stop the test when it fails, because stepping three entries back from the end of a
  // shorter history is undefined.
  ASSERT_GE(state.history.size(), 3u);
  const std::vector<HistoryEntry> tail(state.history.end() - 3, state.history.end());
  EXPECT_EQ(tail, (std::vector<HistoryEntry>{{"Kaynaklar temizleniyor...", HistoryKind::Info},
                                             {"Tüm dosyalar hazır!", HistoryKind::Check},
                                             {"Oyun başlatılıyor...", HistoryKind::Info}}));
  EXPECT_EQ(state.status, "Oyun başlatılıyor...");
  EXPECT_TRUE(s.error_log().empty());
}

TEST(SessionWorker, UnreachableServerUsesTheFilesOnDiskWhenTheCriticalOnesAreThere) {
  Session s;
  s.install_game();
  const SessionState state = s.run_with(unreachable_base());
  EXPECT_EQ(state.outcome, SessionOutcome::launch_game());
  // Matches by prefix because the text in the parentheses depends on the connection error.
  const auto reason = std::find_if(state.history.begin(), state.history.end(), [](const HistoryEntry& e) {
    return e.text.starts_with("Güncelleme sunucusuna ulaşılamadı (");
  });
  ASSERT_NE(reason, state.history.end());
  EXPECT_EQ(reason->kind, HistoryKind::Warning);
  EXPECT_TRUE(has_entry(state, "Güncelleme atlandı, oyun mevcut dosyalarla açılıyor", HistoryKind::Warning));
  const std::string log = s.error_log();
  EXPECT_NE(log.find("] [SELF_UPDATE_CHECK] "), std::string::npos) << log;
  // The skipped update is logged with the same sentence as the history warning, closed by CR LF.
  // Building the expectation from the entry that was found keeps the variable cause out of the
  // test.
  EXPECT_NE(log.find("] [UPDATE_SKIPPED] " + reason->text + "\r\n"), std::string::npos) << log;
}

// Only one of the two critical files is written, so the files on disk are not enough to open the
// game and a single dialog explains why.
TEST(SessionWorker, UnreachableServerWithACriticalFileMissingStops) {
  Session s;
  write_file(s.game / "zarn.dylib", "x");
  FakeZenity zenity;
  zenity.activate();
  const SessionState state = s.run_with(unreachable_base());
  EXPECT_EQ(state.outcome, SessionOutcome::stopped());
  EXPECT_TRUE(state.frozen_elapsed.has_value());
  EXPECT_TRUE(has_entry(state, "Kritik dosyalar eksik: tiledata.mul", HistoryKind::Error));
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Sunucuya Ulaşılamadı");
  EXPECT_TRUE(calls[0].text().ends_with(
      ".\n\nOyunun çalışması için gerekli dosyalar eksik:\ntiledata.mul\n\nLütfen internet bağlantınızı kontrol "
      "edip daha sonra tekrar deneyin."))
      << calls[0].text();
}

TEST(SessionWorker, InvalidLauncherAnswerStillUpdatesTheGame) {
  Session s;
  s.announce("gone", 404);
  s.serve_game();
  const SessionState state = s.run();
  EXPECT_EQ(state.outcome, SessionOutcome::launch_game());
  EXPECT_TRUE(has_entry(state, "Uygulama güncelleme kontrolü başarısız: HTTP 404", HistoryKind::Warning));
  EXPECT_TRUE(s.error_log().ends_with("] [SELF_UPDATE_CHECK] HTTP 404\r\n")) << s.error_log();
  // The game folder started empty, so this file can only have come from the update that ran after
  // the failed launcher check.
  EXPECT_TRUE(fs::exists(s.game / "zarn.dylib"));
}

TEST(SessionWorker, FileListThatCannotBeFetchedIsTreatedLikeAnUnreachableServer) {
  Session s;
  s.announce_current();
  s.server.serve("/api/client/v3/filelist", [](const SeenRequest&) { return Reply::status_only(404); });
  s.install_game();
  const SessionState state = s.run();
  EXPECT_EQ(state.outcome, SessionOutcome::launch_game());
  EXPECT_TRUE(has_entry(state, "Sunucudan dosya listesi alınamadı (HTTP 404)", HistoryKind::Warning));
  EXPECT_TRUE(s.error_log().ends_with("] [UPDATE_SKIPPED] Sunucudan dosya listesi alınamadı (HTTP 404)\r\n"));
}

// One package downloads and the other answers 404. That ends the session as failed instead of
// launching with what arrived.
TEST(SessionWorker, SomeFilesFailingEndsFailedAndSavesTheLogWhereAppdataPoints) {
  Session s;
  TempDir appdata;
  ::setenv("APPDATA", appdata.path().c_str(), 1);
  s.announce_current();
  s.serve_game({"tiledata.mul"});
  // One answer for each of the two dialogs: yes to the first, then no to the question whether to
  // open the saved log.
  FakeZenity zenity({true, false});
  zenity.activate();
  const SessionState state = s.run();
  ::unsetenv("APPDATA");
  EXPECT_EQ(state.outcome, SessionOutcome::failed());
  EXPECT_EQ(state.status, "Dosya güncellemesi başarısız.");
  EXPECT_TRUE(has_entry(state, "Dosya güncellemesi başarısız!", HistoryKind::Error));
  EXPECT_TRUE(state.frozen_elapsed.has_value());

  const fs::path folder = appdata / "Quillbeck" / "tessaly";
  ASSERT_TRUE(fs::is_directory(folder));
  // The file name contains the time of saving, so the test takes the folder's first entry instead
  // of predicting the name.
  const fs::path saved = fs::directory_iterator(folder)->path();
  EXPECT_EQ(read_file(saved), s.error_log());
  EXPECT_NE(s.error_log().find("[DOWNLOAD_FAILED_tiledata.mul] HTTP 404\r\n"), std::string::npos) << s.error_log();
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].text(), "Hata logu kaydedildi:\n" + saved.string() + "\n\nDosyayı açmak ister misiniz?");
}

TEST(SessionWorker, StopRequestedCancelsTheUpdate) {
  Session s;
  s.announce_current();
  s.serve_game();
  // Requested before the worker starts, so its token is already stopped at the first look and no
  // game file gets written.
  s.stop.request_stop();
  const SessionState state = s.run();
  EXPECT_EQ(state.outcome, SessionOutcome::stopped());
  EXPECT_EQ(state.status, "İşlem iptal edildi.");
  EXPECT_FALSE(fs::exists(s.game / "zarn.dylib"));
}

TEST(SessionWorker, DeclinedLauncherUpdateEndsTheSession) {
  Session s;
  s.announce("<version>3.2</version><url>https://x/l.zip</url>");
  s.serve_game();
  FakeZenity zenity({false});
  zenity.activate();
  const SessionState state = s.run();
  EXPECT_EQ(state.outcome, SessionOutcome::stopped());
  EXPECT_TRUE(has_entry(state, "Uygulama güncellemesi mevcut: v3.2", HistoryKind::Update));
  EXPECT_TRUE(has_entry(state, "Güncelleme reddedildi", HistoryKind::Warning));
  // Declining ends the session before the game update, even though the file list was available.
  EXPECT_FALSE(fs::exists(s.game / "zarn.dylib"));
  ASSERT_EQ(zenity.calls().size(), 1u);
  EXPECT_EQ(zenity.calls()[0].text(),
            "Yeni bir sürüm mevcut: 3.2\nKullandığınız sürüm: 3.1.4.0\n\nUygulamayı şimdi güncellemek ister misiniz?");
}

TEST(ErrorLogSaving, EmptyLogAndUnwritableFolderTellTheUser) {
  FakeZenity zenity;
  zenity.activate();
  SessionHandle session = SessionHandle::create();
  save_and_offer_error_log(session);

  TempDir appdata;
  // A plain file with the folder's name makes it impossible to create the folder, so saving fails
  // without any change of permissions.
  write_file(appdata / "Quillbeck", "a file where the folder should be");
  ::setenv("APPDATA", appdata.path().c_str(), 1);
  session.append_error_log("[UPDATE_SKIPPED] x");
  save_and_offer_error_log(session);
  ::unsetenv("APPDATA");

  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title(), "Bilgi");
  EXPECT_EQ(calls[0].text(), "Hata logu boş.");
  EXPECT_EQ(calls[1].title(), "Hata");
  EXPECT_TRUE(calls[1].text().starts_with("Hata logu kaydedilemedi: ")) << calls[1].text();
  // (the dialog layer drops the log's CRs)
  std::string log = *session.error_log()->copy();
  // The log ends its lines with CR LF while the dialog text has only LF, so the two compare equal
  // only without the CRs.
  std::erase(log, '\r');
  EXPECT_TRUE(calls[1].text().ends_with("\n\nLog:\n" + log)) << calls[1].text();
  EXPECT_EQ(calls[1].text().find("(os error"), std::string::npos);
}

TEST(ErrorLogSaving, FileNameCarriesTheLocalTime) {
  ::unsetenv("APPDATA");
  LocalTime t{};
  t.year = 2024;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 1;
  // Month, day and time are padded to two digits: 7 March 2024, 9:05:01 gives 20240307_090501.
  // Without APPDATA the path is relative.
  EXPECT_EQ(error_log_file_path(t), fs::path("Quillbeck/tessaly/update_error_20240307_090501.log"));
}

TEST(SessionReporter, UpdaterErrorsGoToHistoryAndErrorLog) {
  SessionHandle session = SessionHandle::create();
  SessionReporter reporter(session);
  reporter.report_updater_error("COMMIT_FAILED", "tiledata.mul: Permission denied");
  reporter.log_warning("[UPDATE_SKIPPED] dosya: x");
  const SessionState state = *session.snapshot();
  ASSERT_EQ(state.history.size(), 1u);
  EXPECT_EQ(state.history[0], (HistoryEntry{"[COMMIT_FAILED] tiledata.mul: Permission denied", HistoryKind::Error}));
  // The log still ends with the updater error, so the warning reported after it reached neither
  // this log nor the history.
  EXPECT_TRUE(session.error_log()->copy()->ends_with("] [COMMIT_FAILED] tiledata.mul: Permission denied\r\n"));
}

}  // namespace
}  // namespace launcher
