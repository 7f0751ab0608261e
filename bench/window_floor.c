// The least a window can cost under the same X server and GL: GLFW started, a window with the
// launcher's size and context settings created and shown, one cleared frame presented, then idle until
// killed. The benchmark preloads first_frame.c into it as into the launcher, so the two are
// timed the same way.
#include <GLFW/glfw3.h>

int main(void) {
  if (!glfwInit()) return 1;
  // The launcher's context: the default one, no version or profile asked for.
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(600, 640, "floor", NULL, NULL);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  while (!glfwWindowShouldClose(window)) glfwWaitEvents();
  glfwTerminate();
  return 0;
}
