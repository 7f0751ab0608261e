#pragma once
// The window shell: one GLFW window with a default OpenGL context (fixed pipeline) and a Dear ImGui context with the
// panel's theme and fonts. Lives on the main thread; only one can be open at a time.

#include <imgui.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater_ui/frame_memory.h"
#include "updater_ui/gl_driver_preload.h"
#include "updater_ui/ico_image.h"
#include "updater_ui/panel_fonts.h"

struct GLFWwindow;

namespace launcher {

inline constexpr const char* UPDATER_WINDOW_TITLE = "Brimvale Updater";
inline constexpr int UPDATER_WINDOW_WIDTH = 600;
inline constexpr int UPDATER_WINDOW_HEIGHT = 640;

struct WindowOptions {
  std::string title = UPDATER_WINDOW_TITLE;
  int width = UPDATER_WINDOW_WIDTH;
  int height = UPDATER_WINDOW_HEIGHT;
  std::optional<RgbaImage> icon;
};

class WindowShell {
 public:
  // The toolkit's error text when the window system or the window cannot be had.
  static Result<std::unique_ptr<WindowShell>, std::string> open(const WindowOptions& options);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  GLFWwindow* window() const { return window_; }
  // Rasterised at the window's content scale; rebuilt before the next frame when it changes.
  const PanelFonts& fonts() const { return fonts_; }

  bool close_requested() const;
  void request_close();
  // Waits for events, at most the given time.
  void wait_events(double timeout_seconds);
  void poll_events();

  void begin_frame();
  // Renders the frame into the back buffer (cleared to fully transparent); present() shows it.
  void render();
  // Like render(), unless the frame draws exactly what is already shown and the window system has
  // not asked for a repaint since: then nothing is rendered, there is nothing to present, and the
  // answer is false. `force` renders in any case.
  bool render_if_changed(bool force);
  void present();

  void set_floating(bool floating);
  void focus();
  void hide();
  void iconify();
  // Moves the window by the pointer's travel since the drag began.
  void begin_drag();
  void continue_drag();

  // What the window system reports when the window moves to a screen of another density.
  void content_scale_changed(float scale);

 private:
  class FontBuild;

  WindowShell() = default;
  // Until the first frame is presented.
  std::unique_ptr<GlDriverPreload> driver_preload_;
  GLFWwindow* window_ = nullptr;
  // Outlives the GUI context, which only borrows it.
  std::unique_ptr<ImFontAtlas> atlas_;
  PanelFonts fonts_;
  bool imgui_context_ = false;
  bool glfw_backend_ = false;
  unsigned int font_texture_ = 0;  // the atlas's glyphs, one alpha byte a pixel
  double drag_start_x_ = 0, drag_start_y_ = 0;
  FrameMemory shown_;
  bool repaint_requested_ = false;
  ImVec2 units_;  // the window's size in units
  float wanted_density_ = 1;

  void rebuild_fonts();
  void upload_font_texture();

  void draw_gl();
};

}  // namespace launcher
