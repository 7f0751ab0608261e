/*
 * Runs the window from opening to closing on the calling thread. run_updater_window opens the
 * shell, connects the session's redraw requests to the event loop and lets run_frames repeat
 * logic, drawing, presenting and waiting until a close is requested. The shell must outlive the
 * frame loop and the redraw hook, which the inner block ensures.
 */
#include "updater_ui/updater_window.h"

#include <GLFW/glfw3.h>

#include "dialogs/dialogs.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "updater_ui/logo_texture.h"
#include "updater_ui/updater_app.h"
#include "updater_ui/window_shell.h"

namespace launcher {

namespace {

// Caps the sleep between frames, so the elapsed time and transfer figures move on even when no
// event arrives.
constexpr double LONGEST_FRAME_WAIT_SECONDS = 0.1;
constexpr const char* WINDOW_ICON_FILE = "client.ico";
// An icon file holds a few small pictures; a larger file is not one to decode.
constexpr std::size_t WINDOW_ICON_LIMIT = 16 * 1024 * 1024;

class ShellControl final : public WindowControl {
 public:
  explicit ShellControl(WindowShell& shell) : shell_(shell) {}
  bool close_requested() const override { return shell_.close_requested(); }
  void request_close() override { shell_.request_close(); }
  void set_floating(bool floating) override { shell_.set_floating(floating); }
  void focus() override { shell_.focus(); }
  void hide() override { shell_.hide(); }

 private:
  WindowShell& shell_;
};

// The session's redraw requests wake the event loop for as long as the window exists.
class RedrawWhileOpen {
 public:
  explicit RedrawWhileOpen(SessionLink& link) : link_(link) {
    // Posting an empty event ends a wait in GLFW, which allows this call from any thread.
    link_.set_redraw([] { glfwPostEmptyEvent(); });
  }
  // Takes the hook out again, so no later redraw request posts to GLFW through it.
  ~RedrawWhileOpen() { link_.set_redraw({}); }
  RedrawWhileOpen(const RedrawWhileOpen&) = delete;
  RedrawWhileOpen& operator=(const RedrawWhileOpen&) = delete;

 private:
  SessionLink& link_;
};

// A failed decode and a picture without area both count as no picture, so callers have one case to
// handle.
std::optional<RgbaImage> usable(Result<RgbaImage, std::string> image) {
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  return std::move(image).value();
}

void run_frames(WindowShell& shell, UpdaterApp& app, const BrandingResult& logo_slot) {
  ShellControl control(shell);
  LogoTexture logo;
  for (;;) {
    shell.begin_frame();
    app.frame_logic(std::chrono::steady_clock::now(), control, decimal_separator());
    const bool logo_changed = logo.follow(logo_slot);
    const HeaderRequests header = app.draw_panel(shell.fonts(), logo.image());
    if (header.drag_started) {
      shell.begin_drag();
    } else if (header.dragging) {
      shell.continue_drag();
    }
    if (header.double_clicked) shell.iconify();
    // A new logo forces a render. frame_presented must follow present, because the first call
    // tells the session that a frame is on the screen.
    if (shell.render_if_changed(logo_changed)) {
      shell.present();
      app.frame_presented();
    }
    // Checked before waiting, so a close asked for in frame_logic is not held up by the wait.
    if (shell.close_requested()) break;
    if (header.next_frame_now) {
      shell.poll_events();
    } else {
      shell.wait_events(LONGEST_FRAME_WAIT_SECONDS);
    }
  }
}

}  // namespace

std::optional<RgbaImage> load_window_icon(const std::optional<std::filesystem::path>& executable_dir) {
  if (executable_dir) {
    if (const auto bytes = platform::read_whole_file(*executable_dir / WINDOW_ICON_FILE, WINDOW_ICON_LIMIT)) {
      const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
      // A file that is missing, unreadable or gives no usable picture falls through to the
      // built-in icon.
      if (auto icon = usable(decode_icon_image(view))) return icon;
    }
  }
  return usable(decode_icon_image(builtin_icon_bytes()));
}

Result<WindowClosed, std::string> run_updater_window(SessionLink& link, const BrandingResult& logo) {
  std::optional<std::filesystem::path> icon_dir;
  if (auto dir = executable_dir()) icon_dir = *dir;
  WindowOptions options;
  options.icon = load_window_icon(icon_dir);

  auto shell = WindowShell::open(options);
  // Returns before the link is used, so a failed opening leaves the session untouched.
  if (!shell) return unexpected(std::move(shell.error()));

  WindowClosed decided;
  {
    const RedrawWhileOpen redraw(link);
    // The application object: the theme is in place (set when the shell opened), the clock starts.
    UpdaterApp app(link, std::chrono::steady_clock::now());
    run_frames(**shell, app, logo);
    // Copied out because app ends with this block. The redraw hook, declared before app, is
    // removed after it and before the shell is destroyed below.
    decided = app.decided();
  }
  shell->reset();
  return decided;
}

}  // namespace launcher
