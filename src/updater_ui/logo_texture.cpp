/*
 * Keeps one OpenGL texture in step with the logo in the branding slot. follow() compares the slot
 * with the logo it last took, and on a change deletes the old texture before uploading the new
 * one; image() offers the result to the panel. follow() and the destructor need the window's GL
 * context to be current.
 */
#include "updater_ui/logo_texture.h"

#include <GLFW/glfw3.h>

#include <cstdint>

namespace launcher {

LogoTexture::~LogoTexture() { destroy(); }

bool LogoTexture::follow(const BrandingResult& slot) {
  const auto current = slot.copy();
  if (!current) return false;  // a poisoned slot keeps what is shown
  if (*current == shown_) return false;
  // Recorded even if upload() rejects the logo, so a bad one is not tried again on each call;
  // image() is then empty.
  shown_ = *current;
  destroy();
  if (shown_) upload(*shown_);
  return true;
}

std::optional<LogoImage> LogoTexture::image() const {
  if (texture_ == 0) return std::nullopt;
  return LogoImage{reinterpret_cast<void*>(static_cast<std::uintptr_t>(texture_)), width_, height_};
}

void LogoTexture::upload(const DecodedLogo& logo) {
  if (logo.width <= 0 || logo.height <= 0) return;
  // glTexImage2D is given no length, so the buffer must match exactly: 100 x 50 needs 20,000
  // bytes.
  if (logo.rgba.size() != static_cast<std::size_t>(logo.width) * static_cast<std::size_t>(logo.height) * 4) return;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The default minifying filter needs mipmaps, and only level 0 is uploaded.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, logo.width, logo.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, logo.rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  texture_ = texture;
  width_ = logo.width;
  height_ = logo.height;
}

void LogoTexture::destroy() {
  if (texture_ != 0) {
    const GLuint texture = texture_;
    glDeleteTextures(1, &texture);
  }
  texture_ = 0;
  width_ = height_ = 0;
}

}  // namespace launcher
