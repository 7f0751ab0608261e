// Preloaded into the launcher by the benchmark (LD_PRELOAD) to time its window without changing it:
// the CLOCK_MONOTONIC nanoseconds at which the process was loaded, GLFW was started, its window was
// created and its first frame was presented (glfwSwapBuffers returned) are appended to
// $BENCH_FIRST_FRAME_FILE as "loaded N", "init N", "created N" and "presented N" lines, once, after
// that first frame.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct GLFWwindow GLFWwindow;
typedef struct GLFWmonitor GLFWmonitor;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int64_t loaded_at, init_at, created_at;
static int reported;

__attribute__((constructor)) static void on_load(void) { loaded_at = now_ns(); }

int glfwInit(void) {
  if (!init_at) init_at = now_ns();
  int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, "glfwInit");
  return real();
}

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share) {
  GLFWwindow* (*real)(int, int, const char*, GLFWmonitor*, GLFWwindow*) =
      (GLFWwindow * (*)(int, int, const char*, GLFWmonitor*, GLFWwindow*)) dlsym(RTLD_NEXT, "glfwCreateWindow");
  GLFWwindow* window = real(width, height, title, monitor, share);
  if (!created_at) created_at = now_ns();
  return window;
}

void glfwSwapBuffers(GLFWwindow* window) {
  void (*real)(GLFWwindow*) = (void (*)(GLFWwindow*))dlsym(RTLD_NEXT, "glfwSwapBuffers");
  real(window);
  if (reported) return;
  reported = 1;
  const int64_t presented_at = now_ns();
  const char* path = getenv("BENCH_FIRST_FRAME_FILE");
  if (!path) return;
  FILE* out = fopen(path, "a");
  if (!out) return;
  fprintf(out, "loaded %lld\ninit %lld\ncreated %lld\npresented %lld\n", (long long)loaded_at, (long long)init_at,
          (long long)created_at, (long long)presented_at);
  fclose(out);
}
