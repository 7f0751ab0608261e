#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "fake_session_link.h"
#include "png_writer.h"
#include "updater_ui/gl_driver_preload.h"
#include "updater_ui/logo_texture.h"
#include "updater_ui/panel.h"
#include "updater_ui/panel_layout.h"
#include "updater_ui/theme.h"
#include "updater_ui/title_text.h"
#include "updater_ui/updater_window.h"
#include "updater_ui/window_shell.h"
#include "x_resources.h"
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

struct Rendered {
  Frame frame;
  HeaderRequests requests;
};

Rendered render_frame(WindowShell& shell, const SessionState& state, std::optional<LogoImage> logo = std::nullopt) {
  shell.begin_frame();
  const HeaderRequests requests = draw_panel(PanelInput{&state, 3725s, logo, &shell.fonts()});
  shell.render();
  return Rendered{read_back(shell.window()), requests};
}

Frame render(WindowShell& shell, const SessionState& state, std::optional<LogoImage> logo) {
  return render_frame(shell, state, logo).frame;
}

// Frames until the panel no longer asks for the next one at once, as the window's loop runs them.
Frame settle(WindowShell& shell, const SessionState& state) {
  for (int i = 0; i < 5; ++i) {
    Rendered r = render_frame(shell, state);
    if (!r.requests.next_frame_now) return std::move(r.frame);
  }
  ADD_FAILURE() << "the history kept scrolling";
  return render(shell, state, std::nullopt);
}

// The vertical extent of the pixels of one colour inside a box, over the box fill.
struct Extent {
  int top = -1, bottom = -1;  // rows; -1 when the colour is absent
  int height() const { return top < 0 ? 0 : bottom - top + 1; }
};

// Red text and icons stand out from the grey lines around them.
bool reddish(Rgb c) { return c.r > c.g + 60 && c.r > c.b + 60; }

Extent red_extent(const Frame& f, int left, int top, int right, int bottom) {
  Extent e;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (!reddish(f.at(static_cast<float>(x), static_cast<float>(y)))) continue;
      if (e.top < 0) e.top = y;
      e.bottom = y;
      break;
    }
  }
  return e;
}

// The driver's preload never holds the window up: with an X server it closes its connection once
// released (or when dropped unreleased, as when the window cannot be created), and without one it
// ends by itself.
TEST_F(WindowTest, TheDriverPreloadEndsWithAndWithoutAnXServer) {
  {
    GlDriverPreload preload;
    preload.release();
  }
  { GlDriverPreload unreleased; }
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":65000", 1);  // no server there
  { GlDriverPreload unreachable; }
  ::setenv("DISPLAY", display.c_str(), 1);
  auto shell = WindowShell::open(WindowOptions{});
  EXPECT_TRUE(shell) << shell.error();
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
  // 1-unit outlines cover exactly the pixels inside the edges.
  EXPECT_TRUE(near(f.at(0, 300), theme::BORDER, 2)) << "window outline";
  EXPECT_TRUE(near(f.at(1, 300), theme::PANEL_FILL, 2)) << "inside the window outline";
  const float status_mid = l.status_box.y + l.status_box.height / 2;
  EXPECT_TRUE(near(f.at(l.status_box.x - 1, status_mid), theme::PANEL_FILL, 2)) << "left of the status box";
  EXPECT_TRUE(near(f.at(l.status_box.x, status_mid), theme::BORDER, 2)) << "status box outline";
  EXPECT_TRUE(near(f.at(l.status_box.x + 1, status_mid), theme::BOX_FILL, 2)) << "inside the status box";
  EXPECT_TRUE(near(f.at(l.status_box.right() - 1, status_mid), theme::BORDER, 2)) << "status box right outline";
  const float history_mid = l.history_box.y + l.history_box.height / 2;
  EXPECT_TRUE(near(f.at(l.history_box.x, history_mid), theme::BORDER, 2)) << "history box outline";
  EXPECT_TRUE(near(f.at(l.history_box.x + 1, history_mid), theme::BOX_FILL, 2)) << "inside the history box";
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

// A 56-character title at size 28 is wider than the window: it is drawn smaller, inside the
// margins, and still fades from the secondary to the primary colour.
TEST_F(WindowTest, AWideTitleFitsBetweenTheMargins) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  SessionState state = fixed_state();
  state.subtitle = "TESSALY ÇEVRİMİÇİ OYUN DÜNYASI GÜNCELLEME ONARIM MERKEZİ";
  ASSERT_EQ(split_characters(state.subtitle).size(), 56u);
  state.primary_color = Rgb{250, 30, 30};
  state.secondary_color = Rgb{30, 250, 30};
  const Frame f = render(**shell, state, std::nullopt);
  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});

  // Title pixels stand out from the dark panel.
  auto lit = [](Rgb c) { return std::max({c.r, c.g, c.b}) > 90; };
  int first_column = -1, last_column = -1;
  Rgb leftmost{}, rightmost{};
  for (int x = 2; x < f.width - 2; ++x) {
    for (int y = static_cast<int>(l.header.y); y < static_cast<int>(l.header.bottom()); ++y) {
      const Rgb c = f.at(static_cast<float>(x), static_cast<float>(y));
      if (!lit(c)) continue;
      if (first_column < 0) {
        first_column = x;
        leftmost = c;
      }
      last_column = x;
      rightmost = c;
    }
  }
  EXPECT_GE(first_column, static_cast<int>(l.header.x));
  EXPECT_LT(last_column, static_cast<int>(l.header.right()));
  EXPECT_LT(first_column, static_cast<int>(l.header.x) + 12) << "the title is smaller than it needs to be";
  EXPECT_GT(last_column, static_cast<int>(l.header.right()) - 12) << "the title is smaller than it needs to be";
  EXPECT_GT(leftmost.g, leftmost.r) << "the first letter in the secondary colour";
  EXPECT_GT(rightmost.r, rightmost.g) << "the last letter in the primary colour";
}

// A title of 20,000 letters is drawn as more than 65,536 vertices, past what one run of 16-bit
// indices reaches: the frame must still be whole, the panel under the header exactly as with a
// short title (indices wrapped round would smear triangles across it).
TEST_F(WindowTest, AVeryLongTitleLeavesTheRestOfThePanelIntact) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  SessionState state = fixed_state();
  const Frame usual = render(**shell, state, std::nullopt);
  state.subtitle = std::string(20000, 'W');
  const Frame long_title = render(**shell, state, std::nullopt);
  ASSERT_EQ(long_title.rgba.size(), usual.rgba.size());
  ASSERT_GT(ImGui::GetDrawData()->TotalVtxCount, 65536);

  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});
  const std::size_t row_bytes = static_cast<std::size_t>(usual.width) * 4;
  const std::size_t from = static_cast<std::size_t>(l.header.bottom() + 1) * row_bytes;
  const auto differing = std::mismatch(usual.rgba.begin() + static_cast<std::ptrdiff_t>(from), usual.rgba.end(),
                                       long_title.rgba.begin() + static_cast<std::ptrdiff_t>(from));
  EXPECT_TRUE(differing.first == usual.rgba.end())
      << "the panel differs at row " << (differing.first - usual.rgba.begin()) / static_cast<std::ptrdiff_t>(row_bytes);
}

// A full history with the newest line in red: the list must show all of it at its bottom, also
// once new lines push the oldest out and when the newest line wraps onto several lines.
TEST_F(WindowTest, TheHistoryFollowsItsNewestEntry) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  WindowShell& w = **shell;
  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});
  const int left = static_cast<int>(l.history_box.x) + 1;
  const int right = static_cast<int>(l.history_box.right()) - 1;
  const int area_top = static_cast<int>(l.history_box.y + theme::HISTORY_MARGIN_TOP + theme::SMALL_ICON_HEIGHT) + 8;
  const int area_bottom = static_cast<int>(l.history_box.bottom() - theme::HISTORY_MARGIN_BOTTOM);
  auto newest = [&](const Frame& f) { return red_extent(f, left, area_top, right, area_bottom); };

  const HistoryEntry short_line{"data/maps.zip: indirme başarısız (HATA)", HistoryKind::Error};
  const HistoryEntry long_line{
      "[DOWNLOAD_PARTIAL_FAIL] data/sound.zip: bağlantı koptu, kalan baytlar alınamadı; dosya bir sonraki "
      "başlatmada yeniden indirilecek. Dosya güncellemesi başarısız!",
      HistoryKind::Error};

  // Each red line alone, at the top of an empty list: its full height.
  SessionState state = fixed_state();
  state.history = {short_line};
  const Extent short_alone = newest(settle(w, state));
  state.history = {long_line};
  const Extent long_alone = newest(settle(w, state));
  ASSERT_GT(short_alone.height(), 8);
  ASSERT_GT(long_alone.height(), short_alone.height() + 8) << "the long line wraps";

  // A hundred lines, some of them wrapping, arriving one after another.
  state.history.clear();
  for (int i = 0; i < 99; ++i) {
    std::string text = fmt::format("Kontrol ediliyor: data/file_{}.zip", i);
    if (i % 7 == 3) text += " — bu satır kutudan uzun olduğu için bir sonraki satıra kayar ve orada devam eder.";
    state.history.push_back({text, HistoryKind::Info});
    settle(w, state);
  }
  state.history.push_back(short_line);
  const Extent after_100 = newest(settle(w, state));
  EXPECT_EQ(after_100.height(), short_alone.height()) << "the newest line is cut off";
  EXPECT_GT(after_100.bottom, area_bottom - 14) << "the list is not at its end";

  // New lines push the oldest out; the list stays at 100 lines.
  const HistoryEntry short_line_2{"data/maps2.zip: indirme başarısız (HATA)", HistoryKind::Error};
  const HistoryEntry newer[] = {long_line, short_line, short_line_2, long_line};
  for (const HistoryEntry& entry : newer) {
    state.history.back().kind = HistoryKind::Info;
    state.history.pop_front();
    state.history.push_back(entry);
    const Rendered added = render_frame(w, state);
    EXPECT_TRUE(added.requests.next_frame_now) << "no frame asked for after scrolling";
    const Frame next = render_frame(w, state).frame;
    const Extent& alone = entry.text == long_line.text ? long_alone : short_alone;
    EXPECT_EQ(newest(next).height(), alone.height()) << "frame after: " << entry.text;
    EXPECT_GT(newest(next).bottom, area_bottom - 14) << "frame after: " << entry.text;
  }
  EXPECT_TRUE(test::write_png(LAUNCHER_SCREENSHOT_DIR "/updater_window_full_history.png", 600, 640,
                              render(w, state, std::nullopt).rgba));

  // The scroll handle sits at the end of its bar, 6 units wide, ending at the box's inner margin.
  const Frame f = settle(w, state);
  const int inner_right = static_cast<int>(l.history_box.right() - theme::HISTORY_MARGIN_RIGHT);
  const float handle_y = static_cast<float>(area_bottom) - 10;
  int handle_left = -1, handle_right = -1;
  for (int x = inner_right - 20; x < right; ++x) {
    if (!near(f.at(static_cast<float>(x), handle_y), theme::SCROLL_HANDLE, 3)) continue;
    if (handle_left < 0) handle_left = x;
    handle_right = x;
  }
  EXPECT_EQ(handle_right - handle_left + 1, 6) << "handle from " << handle_left << " to " << handle_right;
  EXPECT_EQ(handle_right, inner_right - 1);
}

// How many pixels a glyph edge takes to go from the panel to the text colour: white stems of "I"
// crossed by a few rows through their middle, in frame-buffer pixels.
double mean_edge_width(const Frame& f, int center_y, int rows) {
  int partial = 0, edges = 0;
  for (int y = center_y - rows / 2; y <= center_y + rows / 2; ++y) {
    bool inside = false;
    for (int x = 0; x < f.width; ++x) {
      const int v = f.at(static_cast<float>(x), static_cast<float>(y)).r;
      const bool background = v < theme::PANEL_FILL.r + 24;
      if (!background && v < 255 - 24) ++partial;
      if (background == inside) {
        ++edges;
        inside = !background;
      }
    }
  }
  return edges == 0 ? 0.0 : static_cast<double>(partial) / edges;
}

// On a screen with twice the density the window has twice the pixels, and the glyphs are
// rasterised for them: their edges are as sharp as at density 1, not magnified.
TEST_F(WindowTest, TextIsSharpAtContentScaleTwo) {
  SessionState state = fixed_state();
  state.subtitle = "IIIIIIIIII";
  state.primary_color = state.secondary_color = Rgb{255, 255, 255};
  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});
  const float title_middle = l.header.y + l.header.height / 2;

  double at_one = 0;
  {
    auto shell = WindowShell::open(WindowOptions{});
    ASSERT_TRUE(shell) << shell.error();
    const Frame f = render(**shell, state, std::nullopt);
    ASSERT_EQ(f.width, 600);
    at_one = mean_edge_width(f, static_cast<int>(title_middle), 6);
  }
  ASSERT_TRUE(test::set_x_resources(server_->display(), "Xft.dpi:\t192\n"));
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(test::set_x_resources(server_->display(), ""));
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ((*shell)->fonts().density, 2.0f);
  EXPECT_EQ((*shell)->fonts().title->FontSize, theme::TITLE_SIZE) << "sizes stay in units";
  const Frame f = render(**shell, state, std::nullopt);
  ASSERT_EQ(f.width, 1200);
  ASSERT_EQ(f.height, 1280);
  EXPECT_TRUE(test::write_png(LAUNCHER_SCREENSHOT_DIR "/updater_window_scale_2.png", f.width, f.height, f.rgba));
  const double at_two = mean_edge_width(f, static_cast<int>(2 * title_middle), 12);
  EXPECT_GT(at_one, 0.0);
  EXPECT_GT(at_two, 0.0);
  EXPECT_LE(at_two, at_one + 0.35) << "glyph edges are blurred: " << at_two << " pixels against " << at_one;
  // The panel is laid out in units: the outline is at the window's edge, the fill inside it.
  EXPECT_TRUE(near(f.at(1, 600), theme::BORDER, 40));
  EXPECT_TRUE(near(f.at(8, 600), theme::PANEL_FILL, 2));

  // Moving to a screen of density 1 rasterises the glyphs anew before the next frame.
  (*shell)->content_scale_changed(1.0f);
  render(**shell, state, std::nullopt);
  EXPECT_EQ((*shell)->fonts().density, 1.0f);
  EXPECT_EQ((*shell)->fonts().title->FontSize, theme::TITLE_SIZE);
}

// Where the README's pictures of a failed session and of a finished update come from:
// LAUNCHER_SHOT_DIR (set by ./run screenshot) or the build folder.
std::string shot_path(const char* name) {
  const char* dir = std::getenv("LAUNCHER_SHOT_DIR");
  return std::string(dir && *dir ? dir : LAUNCHER_SCREENSHOT_DIR) + "/" + name;
}

std::deque<HistoryEntry> session_start() {
  return {
      {"Uygulama güncel.", HistoryKind::Check},
      {"Oyun dosyaları kontrol ediliyor...", HistoryKind::Info},
      {"Dosya listesi alınıyor...", HistoryKind::Info},
      {"148 dosya kontrol ediliyor...", HistoryKind::Info},
      {"7 dosya indiriliyor... (96,4 MB)", HistoryKind::Download},
      {"İndiriliyor: data/maps.zip", HistoryKind::Download},
      {"İndiriliyor: data/sound.zip", HistoryKind::Download},
      {"İndiriliyor: zarn.dylib", HistoryKind::Download},
  };
}

TEST_F(WindowTest, AFailedSessionAndAFinishedUpdateShowTheirLastLines) {
  auto shell = WindowShell::open(WindowOptions{});
  ASSERT_TRUE(shell) << shell.error();
  const PanelLayout l = layout_panel(PanelLayoutInput{600, 640, false, true, theme::NOTICE_ICON_HEIGHT});
  const int area_bottom = static_cast<int>(l.history_box.bottom() - theme::HISTORY_MARGIN_BOTTOM);
  auto lowest_row_with = [&](const Frame& f, auto matches) {
    int lowest = -1;
    for (int y = static_cast<int>(l.history_box.y); y < area_bottom; ++y) {
      for (int x = static_cast<int>(l.history_box.x) + 20; x < static_cast<int>(l.history_box.x) + 200; ++x) {
        if (matches(f.at(static_cast<float>(x), static_cast<float>(y)))) lowest = y;
      }
    }
    return lowest;
  };

  SessionState failed = fixed_state();
  failed.subtitle = "TESSALY GÜNCELLEME SİSTEMİ";
  failed.status_notice = false;
  failed.status = "Dosya güncellemesi başarısız.";
  failed.progress = 0.71;
  failed.percent_text = "%71,0";
  failed.files_text = "6 / 7";
  failed.transfer_line = "68,5 MB / 96,4 MB";
  failed.history = session_start();
  failed.history.push_back({"Güncelleme tamamlandı! Başarılı: 6, Başarısız: 1", HistoryKind::Info});
  failed.history.push_back(
      {"[DOWNLOAD_PARTIAL_FAIL] Failed files:\ndata/sound.zip: İndirme eksik kaldı "
       "(3145728/31457280 bayt) HttpIOException(ResponseEnded)",
       HistoryKind::Error});
  failed.history.push_back({"Dosya güncellemesi başarısız!", HistoryKind::Error});
  const Frame f = settle(**shell, failed);
  EXPECT_GT(lowest_row_with(f, reddish), area_bottom - 14) << "the last failure line is out of view";
  EXPECT_TRUE(test::write_png(shot_path("window-failed.png"), f.width, f.height, f.rgba));

  SessionState done = fixed_state();
  done.subtitle = "TESSALY GÜNCELLEME SİSTEMİ";
  done.status_notice = false;
  done.status = "Oyun başlatılıyor...";
  done.progress = 1.0;
  done.percent_text = "%100,0";
  done.files_text = "7 / 7";
  done.transfer_line = "96,4 MB / 96,4 MB";
  done.history = session_start();
  for (const char* name : {"data/items.zip", "data/npc.zip", "data/ui.zip", "data/fonts.zip"})
    done.history.push_back({fmt::format("İndiriliyor: {}", name), HistoryKind::Download});
  done.history.push_back({"Güncelleme tamamlandı! Başarılı: 7, Başarısız: 0", HistoryKind::Info});
  done.history.push_back({"Kaynaklar temizleniyor...", HistoryKind::Info});
  done.history.push_back({"Tüm dosyalar hazır!", HistoryKind::Check});
  done.history.push_back({"Oyun başlatılıyor...", HistoryKind::Info});
  const Frame g = settle(**shell, done);
  auto greenish = [](Rgb c) { return c.g > c.r + 60 && c.g > c.b + 20; };
  // The ready line is the one before the last.
  EXPECT_GT(lowest_row_with(g, greenish), area_bottom - 34) << "the last lines are out of view";
  EXPECT_TRUE(near(g.at(l.bar.right() - 2, l.bar.y + l.bar.height / 2), done.secondary_color, 6)) << "full bar";
  EXPECT_TRUE(test::write_png(shot_path("window-updated.png"), g.width, g.height, g.rgba));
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
