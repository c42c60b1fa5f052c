/* Creates an engine with the default WebGPU library search and checks the
 * library version against the one given: exit 0 when both work. */
#include <stdio.h>
#include <string.h>

#include <tarvik.h>

int main(int argc, char** argv) {
  const char* want = argc > 1 ? argv[1] : "";
  if (strcmp(tvk_version(), want) != 0) {
    fprintf(stderr, "version %s, expected %s\n", tvk_version(), want);
    return 1;
  }
  tvk_engine* e = tvk_create(NULL);
  if (e == NULL) {
    char why[512];
    size_t n = tvk_create_error(why, sizeof why);
    fprintf(stderr, "tvk_create: %.*s\n", (int)n, why);
    return 1;
  }
  tvk_destroy(e);
  printf("libtarvik %s\n", want);
  return 0;
}
