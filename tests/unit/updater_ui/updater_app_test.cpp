/*
 * Drives UpdaterApp frame by frame without a real window. A test calls frame_logic, then
 * frame_presented where the first frame or the raising matters, and reads what reached the fake
 * session link and the recording window. Outcomes are set through the link's session handle, as a
 * worker would set them, and take effect at the next frame_logic. The last test runs the real
 * window function with no display.
 */
#include "updater_ui/updater_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_session_link.h"
#include "updater_ui/updater_window.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::FakeSessionLink;

// Counts the calls instead of acting on them. close_requested is true for a close by the system
// and for one the app asked for, as a single flag, so the app has to tell the two apart itself.
struct RecordingWindow final : WindowControl {
  bool system_close = false;
  int close_requests = 0, focus_calls = 0, hide_calls = 0;
  std::vector<bool> floating;
  bool close_requested() const override { return system_close || close_requests > 0; }
  void request_close() override { ++close_requests; }
  void set_floating(bool f) override { floating.push_back(f); }
  void focus() override { ++focus_calls; }
  void hide() override { ++hide_calls; }
};

class FrameLogicTest : public ::testing::Test {
 protected:
  FakeSessionLink link;
  RecordingWindow window;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Declared last because it is built from link and now, which must be initialised before it.
  UpdaterApp app{link, now};
};

// The session starts once the first frame is on the screen, not while it is being drawn.
TEST_F(FrameLogicTest, FirstPresentedFrameStartsTheSessionAndTheFirstFrameRaisesTheWindowOnce) {
  EXPECT_EQ(link.first_frames, 0);
  app.frame_logic(now + 5ms, window, ".");
  EXPECT_FALSE(app.first_frame_done());
  EXPECT_EQ(link.first_frames, 0);
  EXPECT_EQ(window.floating, std::vector<bool>{true});
  EXPECT_EQ(window.focus_calls, 1);
  app.frame_presented();
  EXPECT_TRUE(app.first_frame_done());
  EXPECT_EQ(link.first_frames, 1);
  EXPECT_EQ(link.first_frame_started_at, now);  // the session's clock is the window's

  // The second frame takes the floating flag off again; the third must leave the window alone.
  app.frame_logic(now, window, ".");
  app.frame_presented();
  EXPECT_EQ(window.floating, (std::vector<bool>{true, false}));
  EXPECT_EQ(app.raise_stage(), 2);
  app.frame_logic(now, window, ".");
  app.frame_presented();
  EXPECT_EQ(window.floating.size(), 2u);
  EXPECT_EQ(link.first_frames, 1);
  EXPECT_EQ(link.close_requests, 0);
}

TEST_F(FrameLogicTest, ACloseFromTheSystemIsReportedToTheSession) {
  app.frame_logic(now, window, ".");
  EXPECT_EQ(link.close_requests, 0);
  // The system's close only informs the session. decided() stays empty because no outcome has been
  // set.
  window.system_close = true;
  app.frame_logic(now, window, ".");
  EXPECT_EQ(link.close_requests, 1);
  EXPECT_FALSE(app.decided().has_value());
}

TEST_F(FrameLogicTest, OutcomesDecideWhetherTheWindowCloses) {
  app.frame_logic(now, window, ".");
  const SessionHandle& worker = link.handle();

  // A failed session keeps the window open, so the user can still read what went wrong.
  worker.set_outcome(SessionOutcome::failed());
  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.close_requests, 0);
  EXPECT_FALSE(app.decided().has_value());

  worker.set_outcome(SessionOutcome::restart("/game/_update/_old/client"));
  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.close_requests, 1);
  EXPECT_EQ(app.decided(), SessionOutcome::restart("/game/_update/_old/client"));
  // Closing itself is not the user's close: the session is not stopped for it.
  EXPECT_EQ(link.close_requests, 0);

  // A later outcome replaces the earlier one in decided(). The second frame, a second later, must
  // not hide the window again.
  worker.set_outcome(SessionOutcome::launch_game());
  app.frame_logic(now, window, ".");
  app.frame_logic(now + 1s, window, ".");
  EXPECT_EQ(window.hide_calls, 1);  // hidden once only
  EXPECT_EQ(app.decided(), SessionOutcome::launch_game());
  // The elapsed time is frozen once the session has ended this way.
  EXPECT_TRUE(worker.snapshot()->frozen_elapsed.has_value());
}

TEST_F(FrameLogicTest, TransferFiguresAreWrittenWhileFilesArePlanned) {
  const SessionHandle& worker = link.handle();
  worker.counters()->files_total = 1;
  worker.counters()->total_download_bytes = 2048;
  worker.counters()->downloaded_bytes = 1024;
  // One frame is enough for the figures: 1024 of 2048 bytes is 50 percent. No speed follows the
  // byte counts, as this is the first sample.
  app.frame_logic(now, window, ",");
  const auto state = worker.snapshot();
  EXPECT_EQ(state->transfer_line, "1 KB / 2 KB");
  EXPECT_EQ(state->percent_text, "%50,0");
}

// Without a display the window cannot open: it says why and leaves the session untouched, so the
// runner can go on without it.
TEST(UpdaterWindow, WithoutADisplayTheWindowReportsTheToolkitError) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  FakeSessionLink link;
  BrandingResult logo;
  const auto closed = run_updater_window(link, logo);
  // Must stop the test here: error() is read next and holds a message only when the window failed
  // to open.
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().empty());
  EXPECT_EQ(link.first_frames, 0);
  // The redraw callback was neither set nor cleared, so the link is as it was before the call.
  EXPECT_EQ(link.redraw_changes, 0);
}

}  // namespace
}  // namespace launcher
