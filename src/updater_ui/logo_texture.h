#pragma once
// The tenant logo as a texture of the window's own GL context. The branding refresh decodes the
// logo on its thread; the texture ("tenant_logo") is made here, on the window thread.

#include <memory>
#include <optional>

#include "branding/appearance.h"
#include "updater_ui/panel.h"

namespace launcher {

class LogoTexture {
 public:
  LogoTexture() = default;
  ~LogoTexture();
  LogoTexture(const LogoTexture&) = delete;
  LogoTexture& operator=(const LogoTexture&) = delete;

  // Follows the branding slot: uploads a new logo, drops a removed one.
  // True when the shown logo changed (its texture name may be reused for the new picture).
  bool follow(const BrandingResult& slot);
  std::optional<LogoImage> image() const;

 private:
  void upload(const DecodedLogo& logo);
  void destroy();

  std::shared_ptr<const DecodedLogo> shown_;
  unsigned int texture_ = 0;
  int width_ = 0, height_ = 0;
};

// Premultiplied RGBA back to straight alpha, which is how the toolkit blends.
std::vector<uint8_t> unpremultiply(const std::vector<uint8_t>& rgba);

}  // namespace launcher
