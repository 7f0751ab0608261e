#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "fake_session_link.h"
#include "png_writer.h"
#include "updater_ui/logo_texture.h"
#include "updater_ui/panel.h"
#include "updater_ui/panel_layout.h"
#include "updater_ui/theme.h"
#include "updater_ui/updater_window.h"
#include "updater_ui/window_shell.h"
#include "xvfb_server.h"

// Mesa's driver is unloaded before the leak check runs, so what it keeps for the process cannot
// be told apart or suppressed; the rest of the window code is leak-checked in unit_updater_ui.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace launcher {
namespace {

using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto executable = test::XvfbServer::find_executable();
    if (!executable) return;
    server_ = new test::XvfbServer(*executable);
    if (server_->running()) ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_->running()) << server_->failure();
  }

  static test::XvfbServer* server_;
};

test::XvfbServer* WindowTest::server_ = nullptr;

struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom

  Rgb at(float x, float y) const {
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// The back buffer of the current frame, turned top side up.
Frame read_back(GLFWwindow* window) {
  Frame f;
  glfwGetFramebufferSize(window, &f.width, &f.height);
  std::vector<uint8_t> bottom_up(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, f.width, f.height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  f.rgba.resize(bottom_up.size());
  const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
  for (int y = 0; y < f.height; ++y) {
    std::copy_n(bottom_up.data() + static_cast<std::size_t>(f.height - 1 - y) * stride, stride,
                f.rgba.data() + static_cast<std::size_t>(y) * stride);
  }
  return f;
}

::testing::AssertionResult near(Rgb actual, Rgb expected, int tolerance = 3) {
  auto close = [&](int a, int e) { return std::abs(a - e) <= tolerance; };
  if (close(actual.r, expected.r) && close(actual.g, expected.g) && close(actual.b, expected.b))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << int(actual.r) << ", " << int(actual.g) << ", " << int(actual.b)
                                       << ") instead of (" << int(expected.r) << ", " << int(expected.g) << ", "
                                       << int(expected.b) << ")";
}

SessionState fixed_state() {
  SessionState s;
  s.subtitle = "Tessaly güncelleme sistemi";
  s.primary_color = Rgb{236, 72, 153};
  s.secondary_color = Rgb{34, 211, 238};
  s.accent_color = Rgb{167, 139, 250};
  s.status = "Güncelleme atlandı, oyun mevcut dosyalarla açılıyor";
  s.status_notice = true;
  s.progress = 0.6;
  s.percent_text = "%60,0";
  s.files_text = "3 / 5";
  s.transfer_line = "60,0 MB / 100,0 MB  ·  2,5 MB/sn  ·  ~16 sn kaldı";
  s.history = {
      {"İndiriliyor: data/maps.zip", HistoryKind::Download},
      {"Uygulama güncel.", HistoryKind::Check},
      {"Oyun dosyaları kontrol ediliyor...", HistoryKind::Info},
      {"data/sound.zip: CRC uyuşmazlığı, dosya yeniden indirilecek (HATA)", HistoryKind::Error},
      {"Başlatıcı güncellemesi bulundu: 2.1.0", HistoryKind::Update},
      {"Sunucuya ulaşılamadı; yerel dosyalarla devam ediliyor. Bu satır kutunun genişliğinden uzun olduğu için "
       "bir sonraki satıra kayar.",
       HistoryKind::Warning},
  };
  return s;
}

Frame render(WindowShell& shell, const SessionState& state, std::optional<LogoImage> logo) {
  shell.begin_frame();
  draw_panel(PanelInput{&state, 3725s, logo, &shell.fonts()});
  shell.render();
  return read_back(shell.window());
}

TEST_F(WindowTest, OneFrameFromAFixedStateShowsThePanel) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  const SessionState state = fixed_state();
  const Frame f = render(**shell, state, std::nullopt);
  ASSERT_EQ(f.width, 600);
  ASSERT_EQ(f.height, 640);
  EXPECT_TRUE(test::write_png(LAUNCHER_SCREENSHOT_DIR "/updater_window.png", f.width, f.height, f.rgba));

  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});

  EXPECT_TRUE(near(f.at(1, 1), Rgb{0, 0, 0}, 0)) << "outside the rounded corner";
  EXPECT_TRUE(near(f.at(16, 300), theme::PANEL_FILL, 0)) << "panel fill";
  // The 1-unit outline is smoothed: its edge pixel is half border colour over the panel fill.
  EXPECT_TRUE(near(f.at(0, 300), Rgb{35, 41, 51}, 6)) << "outline";
  EXPECT_TRUE(near(f.at(l.files_card.right() - 8, l.files_card.bottom() - 8), theme::BOX_FILL, 0)) << "card";
  EXPECT_TRUE(near(f.at(l.history_box.right() - 40, l.history_box.bottom() - 4), theme::BOX_FILL, 0)) << "history";

  const float bar_y = l.bar.y + l.bar.height / 2;
  const float fill = bar_fill_width(state.progress, l.bar.width);
  EXPECT_TRUE(near(f.at(l.bar.x + 1, bar_y), state.primary_color, 4)) << "left end of the fill";
  EXPECT_TRUE(near(f.at(l.bar.x + fill - 1, bar_y), state.secondary_color, 4)) << "right end of the fill";
  EXPECT_TRUE(near(f.at(l.bar.x + fill + 10, bar_y), theme::BOX_FILL, 0)) << "track";

  // The notice triangle, centred with the status text in the status box.
  ImFont* status_font = (*shell)->fonts().status;
  const float inner = l.status_box.width - 2 * theme::BOX_MARGIN;
  const float text_width =
      status_font
          ->CalcTextSizeA(status_font->FontSize, FLT_MAX, inner - theme::NOTICE_ICON_WIDTH - theme::ITEM_SPACING_X,
                          state.status.c_str())
          .x;
  const float icon_x =
      l.status_box.x + (l.status_box.width - (theme::NOTICE_ICON_WIDTH + theme::ITEM_SPACING_X + text_width)) / 2;
  const float icon_cy = l.status_box.y + theme::BOX_MARGIN + theme::NOTICE_ICON_HEIGHT / 2;
  EXPECT_TRUE(near(f.at(icon_x + theme::NOTICE_ICON_WIDTH / 2, icon_cy + 1.5f), theme::NOTICE_YELLOW, 2))
      << "notice icon";

  // The first history line's download arrow head.
  const float row_x = l.history_box.x + theme::HISTORY_MARGIN_LEFT;
  const float row_y = l.history_box.y + theme::HISTORY_MARGIN_TOP + theme::SMALL_ICON_HEIGHT + 8;
  EXPECT_TRUE(near(f.at(row_x + theme::HISTORY_ICON_WIDTH / 2, row_y + theme::HISTORY_ICON_HEIGHT / 2 + 2.5f),
                   theme::DOWNLOAD_COLOR, 12))
      << "download icon";
}

TEST_F(WindowTest, TheTenantLogoIsDrawnCentredAtTheTop) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  // 40 x 20, premultiplied: half-transparent pixels stay their colour once drawn.
  auto decoded = std::make_shared<DecodedLogo>();
  decoded->width = 40;
  decoded->height = 20;
  for (int i = 0; i < 40 * 20; ++i) decoded->rgba.insert(decoded->rgba.end(), {0, 200, 100, 255});
  BrandingResult slot;
  slot.update([&](auto& logo) { logo = decoded; });
  LogoTexture texture;
  texture.follow(slot);
  ASSERT_TRUE(texture.image().has_value());

  SessionState state = fixed_state();
  state.transfer_line.reset();
  const Frame f = render(**shell, state, texture.image());
  // Twice its size: 80 x 40 from the top of the header, centred.
  EXPECT_TRUE(near(f.at(300, 32 + 20), Rgb{0, 200, 100}, 1));
  EXPECT_TRUE(near(f.at(300 - 38, 32 + 2), Rgb{0, 200, 100}, 8));
  EXPECT_TRUE(near(f.at(300 - 44, 32 + 20), theme::PANEL_FILL, 0));

  slot.update([](auto& logo) { logo.reset(); });
  texture.follow(slot);
  EXPECT_FALSE(texture.image().has_value());
}

// The session ends from another thread, as a worker would end it: the redraw it requests wakes
// the window, which closes itself for every outcome but Failed and reports what it closed for.
TEST_F(WindowTest, TheWindowFollowsTheSessionsOutcome) {
  const SessionOutcome cases[] = {SessionOutcome::launch_game(), SessionOutcome::stopped(),
                                  SessionOutcome::restart("/game/_update/_old/client")};
  for (const SessionOutcome& outcome : cases) {
    test::FakeSessionLink link;
    std::thread worker;
    link.on_first_frame = [&](const SessionHandle& session) {
      worker = std::thread([session, outcome] {
        session.set_status("Oyun dosyaları kontrol ediliyor...");
        session.set_outcome(outcome);
      });
    };
    BrandingResult logo;
    const auto closed = run_updater_window(link, logo);
    worker.join();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, outcome);
    EXPECT_EQ(link.first_frames, 1);
    EXPECT_EQ(link.close_requests, 0);
    EXPECT_FALSE(link.redraw_set()) << "the window left its redraw behind";
  }
}

}  // namespace
}  // namespace launcher
