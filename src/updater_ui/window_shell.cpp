#include "updater_ui/window_shell.h"

// glBlendFuncSeparate (OpenGL 1.4) is declared with the extensions.
#define GL_GLEXT_PROTOTYPES
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "platform/thread.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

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

// The panel's draw lists through the fixed pipeline: textured, blended, scissored triangles with
// the toolkit's coordinates. Unlike the toolkit's own OpenGL 2 renderer this one honours each
// command's vertex offset, so a list of more than 65,536 vertices (a very long title drawn small)
// stays whole with 16-bit indices, and it blends the frame buffer's alpha as the shader renderer
// did, which the transparent window shows at the panel's rounded edges.
void draw_lists(const ImDrawData& data) {
  const ImVec2 origin = data.DisplayPos, size = data.DisplaySize, scale = data.FramebufferScale;
  const float buffer_height = size.y * scale.y;
  if (size.x * scale.x <= 0 || buffer_height <= 0) return;
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_COLOR_MATERIAL);
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glShadeModel(GL_SMOOTH);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(origin.x, origin.x + size.x, origin.y + size.y, origin.y, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  constexpr GLenum INDEX_TYPE = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;  // the panel draws no callbacks
      const float left = (cmd.ClipRect.x - origin.x) * scale.x, top = (cmd.ClipRect.y - origin.y) * scale.y;
      const float right = (cmd.ClipRect.z - origin.x) * scale.x, bottom = (cmd.ClipRect.w - origin.y) * scale.y;
      if (right <= left || bottom <= top || cmd.ElemCount == 0) continue;
      glScissor(static_cast<GLint>(left), static_cast<GLint>(buffer_height - bottom),
                static_cast<GLsizei>(right - left), static_cast<GLsizei>(bottom - top));
      const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
      glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), &vertices->pos);
      glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), &vertices->uv);
      glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), &vertices->col);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID())));
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), INDEX_TYPE,
                     list.IdxBuffer.Data + cmd.IdxOffset);
    }
  }
  glDisable(GL_SCISSOR_TEST);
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
    atlas_->GetTexDataAsAlpha8(&pixels, &width, &height);  // what the font texture holds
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
  std::unique_ptr<WindowShell> shell(new WindowShell());
  // The GL driver loads on its own thread while GLFW starts.
  shell->driver_preload_ = std::make_unique<GlDriverPreload>();
  if (!glfwInit()) return unexpected(last_glfw_error("the window system could not be initialised"));
  FontBuild fonts(font_density(primary_content_scale()));

  // The default context, drawn with the fixed pipeline: no shader is compiled before the first
  // frame. The panel needs no more than textured, blended triangles, and the first shader compile
  // (the GLSL compiler starting up) cost as much as the first draw.
  glfwDefaultWindowHints();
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
  // The frames are drawn by draw_lists, which takes the commands' vertex offsets.
  io.BackendRendererName = "fixed pipeline";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  shell->upload_font_texture();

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
  driver_preload_.reset();
  if (font_texture_ != 0) {
    const GLuint texture = font_texture_;
    glDeleteTextures(1, &texture);
  }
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
  io.Fonts->Clear();
  fonts_ = load_panel_fonts(*io.Fonts, wanted_density_);
  upload_font_texture();
  repaint_requested_ = true;
}

// The glyphs as an alpha texture: the fixed pipeline's modulation gives each glyph its vertex
// colour, as white pixels would, from a quarter of the bytes to upload before the first frame.
void WindowShell::upload_font_texture() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  GLuint texture = font_texture_;
  if (texture == 0) glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  font_texture_ = texture;
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)));
}

void WindowShell::begin_frame() {
  if (wanted_density_ != fonts_.density) rebuild_fonts();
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
  draw_lists(*ImGui::GetDrawData());
}

void WindowShell::present() {
  glfwSwapBuffers(window_);
  // The window's own connection holds the driver now; the preload's closes off the first frame's path.
  if (driver_preload_) driver_preload_->release();
}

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
