#include "updater_ui/window_shell.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>

#include "platform/thread.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

constexpr const char* GLSL_VERSION = "#version 150";
constexpr std::size_t FONT_BUILD_STACK_SIZE = 1024 * 1024;

std::string last_glfw_error(const char* fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description && *description ? std::string(description) : std::string(fallback);
}

void centre_on_primary_monitor(GLFWwindow* window, int width, int height) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return;
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
  if (w <= 0 || h <= 0) return;
  glfwSetWindowPos(window, x + (w - width) / 2, y + (h - height) / 2);
}

// The screen's content scale before there is a window: on X11 it is every window's, elsewhere the
// primary screen's, where the window opens.
float primary_content_scale() {
  float scale_x = 1, scale_y = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &scale_x, &scale_y);
  return scale_x;
}

}  // namespace

// Rasterising the glyphs takes about as long as the rest of the first frame; it runs on a thread
// of its own while the main thread waits for the window system and the GL driver. No GUI context
// exists until the atlas is taken, so the toolkit's shared state is not touched meanwhile.
class WindowShell::FontBuild {
 public:
  explicit FontBuild(float density) : density_(density) {
    thread_ = platform::spawn("font-atlas", FONT_BUILD_STACK_SIZE, [this] { build(); });
    if (!thread_.started()) build();
  }
  ~FontBuild() { wait(); }
  FontBuild(const FontBuild&) = delete;
  FontBuild& operator=(const FontBuild&) = delete;

  // The atlas with its pixels and the fonts in it, rasterised at `density` pixels per unit.
  std::unique_ptr<ImFontAtlas> take(float density, PanelFonts& fonts) {
    wait();
    if (density != density_) {
      atlas_->Clear();
      density_ = density;
      build();
    }
    fonts = fonts_;
    return std::move(atlas_);
  }

 private:
  void build() {
    fonts_ = load_panel_fonts(*atlas_, density_);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas_->GetTexDataAsRGBA32(&pixels, &width, &height);  // what the GL back end uploads
  }
  void wait() {
    if (waited_) return;
    waited_ = true;
    if (!thread_.started() || thread_.join()) return;
    // The thread ended abnormally: whatever it left is not trusted.
    atlas_->Clear();
    build();
  }

  std::unique_ptr<ImFontAtlas> atlas_ = std::make_unique<ImFontAtlas>();
  float density_;
  PanelFonts fonts_;
  platform::ThreadHandle thread_;
  bool waited_ = false;
};

Result<std::unique_ptr<WindowShell>, std::string> WindowShell::open(const WindowOptions& options) {
  if (!glfwInit()) return unexpected(last_glfw_error("the window system could not be initialised"));
  std::unique_ptr<WindowShell> shell(new WindowShell());
  FontBuild fonts(font_density(primary_content_scale()));

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once it sits in the middle
  glfwWindowHint(GLFW_COCOA_RETINA_FRAMEBUFFER, GLFW_TRUE);
  // Where the window system counts in pixels (X11), a dense screen gets a window with as many
  // more pixels; the panel is laid out in units either way.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
  glfwWindowHintString(GLFW_COCOA_FRAME_NAME, options.title.c_str());

  shell->window_ = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!shell->window_) return unexpected(last_glfw_error("the window could not be created"));

  if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
    GLFWimage image{options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->pixels.data())};
    glfwSetWindowIcon(shell->window_, 1, &image);
  }
  shell->units_ = ImVec2(static_cast<float>(options.width), static_cast<float>(options.height));
  int window_width = options.width, window_height = options.height;
  glfwGetWindowSize(shell->window_, &window_width, &window_height);
  centre_on_primary_monitor(shell->window_, window_width, window_height);
  glfwMakeContextCurrent(shell->window_);
  glfwSwapInterval(1);

  float scale_x = 1, scale_y = 1;
  glfwGetWindowContentScale(shell->window_, &scale_x, &scale_y);
  shell->atlas_ = fonts.take(font_density(scale_x), shell->fonts_);
  shell->wanted_density_ = shell->fonts_.density;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext(shell->atlas_.get());
  shell->imgui_context_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is saved on exit
  io.LogFilename = nullptr;
  theme::apply_theme();

  if (!ImGui_ImplGlfw_InitForOpenGL(shell->window_, true)) return unexpected(std::string("GLFW back end failed"));
  shell->glfw_backend_ = true;
  if (!ImGui_ImplOpenGL3_Init(GLSL_VERSION)) return unexpected(std::string("OpenGL 3 back end failed"));
  shell->gl_backend_ = true;

  // An exposed or restored window has lost its picture; the next frame paints it again.
  glfwSetWindowUserPointer(shell->window_, shell.get());
  glfwSetWindowRefreshCallback(shell->window_, [](GLFWwindow* window) {
    if (auto* owner = static_cast<WindowShell*>(glfwGetWindowUserPointer(window))) owner->repaint_requested_ = true;
  });
  // Another screen, another density: the glyphs are rasterised anew before the next frame.
  glfwSetWindowContentScaleCallback(shell->window_, [](GLFWwindow* window, float scale_x, float) {
    if (auto* owner = static_cast<WindowShell*>(glfwGetWindowUserPointer(window)))
      owner->content_scale_changed(scale_x);
  });

  glfwShowWindow(shell->window_);
  return shell;
}

WindowShell::~WindowShell() {
  if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
  if (glfw_backend_) ImGui_ImplGlfw_Shutdown();
  if (imgui_context_) ImGui::DestroyContext();
  if (window_) glfwDestroyWindow(window_);
  glfwTerminate();
}

bool WindowShell::close_requested() const { return glfwWindowShouldClose(window_) == GLFW_TRUE; }
void WindowShell::request_close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
void WindowShell::wait_events(double timeout_seconds) { glfwWaitEventsTimeout(timeout_seconds); }
void WindowShell::poll_events() { glfwPollEvents(); }

void WindowShell::content_scale_changed(float scale) { wanted_density_ = font_density(scale); }

void WindowShell::rebuild_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts->Clear();
  fonts_ = load_panel_fonts(*io.Fonts, wanted_density_);
  ImGui_ImplOpenGL3_CreateFontsTexture();
  repaint_requested_ = true;
}

void WindowShell::begin_frame() {
  if (wanted_density_ != fonts_.density) rebuild_fonts();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The panel is laid out in units: the window's size in units stays fixed, while the window
  // system may count the window and the frame buffer in pixels.
  ImGuiIO& io = ImGui::GetIO();
  int window_width = 0, window_height = 0, buffer_width = 0, buffer_height = 0;
  glfwGetWindowSize(window_, &window_width, &window_height);
  glfwGetFramebufferSize(window_, &buffer_width, &buffer_height);
  if (window_width > 0 && window_height > 0) {
    io.DisplaySize = units_;
    io.DisplayFramebufferScale =
        ImVec2(static_cast<float>(buffer_width) / units_.x, static_cast<float>(buffer_height) / units_.y);
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
      io.MousePos = ImVec2(io.MousePos.x * units_.x / static_cast<float>(window_width),
                           io.MousePos.y * units_.y / static_cast<float>(window_height));
    }
  }
  ImGui::NewFrame();
}

void WindowShell::render() {
  ImGui::Render();
  shown_.forget();
  draw_gl();
}

bool WindowShell::render_if_changed(bool force) {
  ImGui::Render();
  const bool same = shown_.same_as_before(*ImGui::GetDrawData());
  if (same && !force && !repaint_requested_) return false;
  repaint_requested_ = false;
  draw_gl();
  return true;
}

void WindowShell::draw_gl() {
  int width = 0, height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void WindowShell::present() { glfwSwapBuffers(window_); }

void WindowShell::set_floating(bool floating) {
  glfwSetWindowAttrib(window_, GLFW_FLOATING, floating ? GLFW_TRUE : GLFW_FALSE);
}
void WindowShell::focus() { glfwFocusWindow(window_); }
void WindowShell::hide() { glfwHideWindow(window_); }
void WindowShell::iconify() { glfwIconifyWindow(window_); }

void WindowShell::begin_drag() { glfwGetCursorPos(window_, &drag_start_x_, &drag_start_y_); }

void WindowShell::continue_drag() {
  double x = 0, y = 0;
  glfwGetCursorPos(window_, &x, &y);
  const int dx = static_cast<int>(std::lround(x - drag_start_x_));
  const int dy = static_cast<int>(std::lround(y - drag_start_y_));
  if (dx == 0 && dy == 0) return;
  int wx = 0, wy = 0;
  glfwGetWindowPos(window_, &wx, &wy);
  glfwSetWindowPos(window_, wx + dx, wy + dy);
}

}  // namespace launcher
