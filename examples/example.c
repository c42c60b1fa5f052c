/* Example host: creates an engine on the WebGPU library next to the build's
 * libtarvik.so and prints the library version and the GPU adapter. */
#include <stdio.h>

#include "tarvik.h"

#ifndef TVK_LIB_DIR
#define TVK_LIB_DIR ""
#endif

int main(int argc, char** argv) {
  const char* lib = argc > 1 ? argv[1] : TVK_LIB_DIR;
  tvk_engine* e = tvk_create(lib);
  if (e == NULL) {
    char why[512];
    size_t n = tvk_create_error(why, sizeof why);
    fprintf(stderr, "tvk_create failed: %.*s\n", (int)n, why);
    return 1;
  }
  char adapter[256];
  size_t n = tvk_adapter(e, adapter, sizeof adapter);
  printf("libtarvik %s\n", tvk_version());
  printf("adapter: %.*s\n", (int)n, adapter);
  tvk_destroy(e);
  return 0;
}
