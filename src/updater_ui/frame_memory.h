#pragma once
// Remembers what the last rendered frame drew, so that a frame which would put exactly the same
// picture on screen can leave the shown one in place. The idle window still runs its frame logic
// every tick; only the rasterising (all of a frame's cost under software OpenGL) is skipped.

#include <vector>

struct ImDrawData;

namespace launcher {

class FrameMemory {
 public:
  // True when `data` draws exactly what the frame given last time drew; remembers `data` either
  // way. Draw lists with callbacks are never taken as the same.
  bool same_as_before(const ImDrawData& data);
  // The next frame is taken as new whatever it draws (after the screen was damaged, or a texture
  // was replaced under a name that may be reused).
  void forget() { known_ = false; }

 private:
  std::vector<char> last_;
  std::vector<char> current_;
  bool known_ = false;
};

}  // namespace launcher
