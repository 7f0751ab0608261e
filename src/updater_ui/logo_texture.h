#pragma once
// The tenant logo as a texture of the window's own GL context. The branding refresh decodes the
// logo on its thread; the texture ("tenant_logo") is made here, on the window thread, straight
// from the decoded bytes: they are already in the straight-alpha form the toolkit blends.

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

}  // namespace launcher
