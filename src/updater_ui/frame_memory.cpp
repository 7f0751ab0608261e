/*
 * Flattens a frame's draw data into bytes and compares them with the previous frame's. The two
 * buffers swap after each comparison, so the newest description becomes the reference and the
 * older storage is reused.
 */
#include "updater_ui/frame_memory.h"

#include <imgui.h>

#include <cstring>

namespace launcher {

namespace {

template <typename T>
void append(std::vector<char>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <typename T>
void append_buffer(std::vector<char>& out, const ImVector<T>& buffer) {
  // The count goes first, so elements of neighbouring buffers cannot run together and compare
  // equal by accident.
  append(out, buffer.Size);
  const auto* bytes = reinterpret_cast<const char*>(buffer.Data);
  out.insert(out.end(), bytes, bytes + static_cast<std::size_t>(buffer.Size) * sizeof(T));
}

// Everything the OpenGL back end reads from the draw data, laid end to end.
bool describe(const ImDrawData& data, std::vector<char>& out) {
  out.clear();
  append(out, data.DisplayPos);
  append(out, data.DisplaySize);
  append(out, data.FramebufferScale);
  append(out, data.CmdListsCount);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    append_buffer(out, list.VtxBuffer);
    append_buffer(out, list.IdxBuffer);
    append(out, list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr) return false;
      // Copied field by field, so padding inside the command never reaches the comparison.
      append(out, cmd.ClipRect);
      append(out, cmd.TextureId);
      append(out, cmd.VtxOffset);
      append(out, cmd.IdxOffset);
      append(out, cmd.ElemCount);
    }
  }
  return true;
}

}  // namespace

bool FrameMemory::same_as_before(const ImDrawData& data) {
  if (!describe(data, current_)) {
    // last_ still holds an older frame here, so it must not serve as the reference next time.
    known_ = false;
    return false;
  }
  const bool same =
      known_ && current_.size() == last_.size() && std::memcmp(current_.data(), last_.data(), current_.size()) == 0;
  last_.swap(current_);
  known_ = true;
  return same;
}

}  // namespace launcher
