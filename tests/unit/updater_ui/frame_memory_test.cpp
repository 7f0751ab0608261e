/*
 * Builds real Dear ImGui frames and checks when FrameMemory calls one the same as the frame before
 * it. The fixture opens one window of fixed place and size around whatever a test draws, so two
 * frames differ only by that drawing. Asking the memory about a frame also makes it the one the
 * next is compared with, so the expectations in a test build on each other and can't be reordered.
 */
#include "updater_ui/frame_memory.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>

namespace launcher {
namespace {

// A Dear ImGui context without any back end: frames are built and turned into draw data only.
class FrameMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a settings file no window state carries over from one run to the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(320, 240);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the pixels is what builds the font atlas; NewFrame needs it built, and no back
    // end does it here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // The result belongs to the ImGui context and holds only until the next frame begins, so compare
  // it at once.
  const ImDrawData& frame(const std::function<void()>& draw) {
    ImGui::GetIO().DeltaTime = 0.1f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(320, 240));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
    return *ImGui::GetDrawData();
  }

  FrameMemory memory;
};

TEST_F(FrameMemoryTest, OnlyAFrameDrawingWhatWasShownIsTheSame) {
  auto text = [](std::string s) { return [s] { ImGui::TextUnformatted(s.c_str()); }; };
  EXPECT_FALSE(memory.same_as_before(frame(text("%12.5"))));  // nothing shown yet
  EXPECT_TRUE(memory.same_as_before(frame(text("%12.5"))));
  EXPECT_TRUE(memory.same_as_before(frame(text("%12.5"))));
  EXPECT_FALSE(memory.same_as_before(frame(text("%12.6"))));
  EXPECT_TRUE(memory.same_as_before(frame(text("%12.6"))));
  // The same text elsewhere, and a different texture, are different pictures.
  EXPECT_FALSE(memory.same_as_before(frame([] {
    ImGui::Dummy(ImVec2(1, 3));
    ImGui::TextUnformatted("%12.6");
  })));
  EXPECT_FALSE(memory.same_as_before(frame([] {
    ImGui::Dummy(ImVec2(1, 3));
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7)), ImVec2(8, 8));
  })));
  EXPECT_FALSE(memory.same_as_before(frame([] {
    ImGui::Dummy(ImVec2(1, 3));
    // Only the texture number changes from the frame before, 7 to 8; the geometry is equal.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(8)), ImVec2(8, 8));
  })));
}

TEST_F(FrameMemoryTest, ForgettingOrACallbackMakesTheNextFrameNew) {
  auto same = [] { ImGui::TextUnformatted("Dosyalar"); };
  memory.same_as_before(frame(same));
  memory.forget();
  EXPECT_FALSE(memory.same_as_before(frame(same)));
  EXPECT_TRUE(memory.same_as_before(frame(same)));

  auto with_callback = [] {
    ImGui::TextUnformatted("Dosyalar");
    ImGui::GetWindowDrawList()->AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
  };
  EXPECT_FALSE(memory.same_as_before(frame(with_callback)));
  // A frame with a callback is new even right after an equal one.
  EXPECT_FALSE(memory.same_as_before(frame(with_callback)));
  // The callback frame is not a match for the plain one either, so it takes one more plain frame
  // to get back to the same picture.
  EXPECT_FALSE(memory.same_as_before(frame(same)));
  EXPECT_TRUE(memory.same_as_before(frame(same)));
}

}  // namespace
}  // namespace launcher
