/* Reading an image file: each format goes to a reader that checks what it
 * reads, chosen by the file's first bytes: PNG to libpng, binary PGM and
 * PPM to libnetpbm, JPEG to libjpeg, GIF to giflib, and BMP, TGA, PSD and
 * HDR (and whatever has no signature of those) to stb_image. A file is
 * either read whole and right or refused with a sentence that says what is
 * wrong with it. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <png.h>

#include "readers.h"

void gray_of_samples(const void* data, int deep, size_t n, size_t ch, float* px) {
  const double top = deep ? 65535.0 : 255.0;
  for (size_t i = 0; i < n; ++i) {
    double c[3];
    for (size_t k = 0; k < 3; ++k) {
      const size_t at = i * ch + (ch >= 3 ? k : 0);
      c[k] = deep ? ((const uint16_t*)data)[at] : ((const uint8_t*)data)[at];
    }
    px[i] = luma(c[0], c[1], c[2], top);
  }
}

float* gray_pixels(size_t w, size_t h) {
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX || w > SIZE_MAX / sizeof(float) / h) return NULL;
  return malloc(w * h * sizeof(float));
}

uint64_t file_size(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
}

int read_image(const char* path, Image* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open image %s: %s\n", prog, path, strerror(errno));
    return -1;
  }
  char why[WHY_LEN] = "";
  struct stat st;
  uint8_t head[8] = {0};
  size_t got = 0;
  if (fstat(fileno(f), &st) != 0) {
    snprintf(why, sizeof why, "%s", strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    snprintf(why, sizeof why, "it is a folder, not an image file");
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    snprintf(why, sizeof why, "the file is empty");
  } else if ((got = fread(head, 1, sizeof head, f)) == 0 && ferror(f)) {
    snprintf(why, sizeof why, "%s", strerror(errno));
  } else if (fseek(f, 0, SEEK_SET) != 0) {
    snprintf(why, sizeof why, "it must be a file that can be read from its start again (%s)", strerror(errno));
  }
  int rc = -1;
  if (why[0] == '\0') {
    if (got == 8 && png_sig_cmp(head, 0, 8) == 0)
      rc = read_png(f, out, why);
    else if (got >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6'))
      rc = read_pnm(f, out, why);
    else if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
      rc = read_jpeg(f, out, why);
    else if (got >= 6 && (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0))
      rc = read_gif(f, out, why);
    else
      rc = read_stb(f, out, why);
  }
  fclose(f);
  if (rc != 0) fprintf(stderr, "%s: cannot read image %s: %s\n", prog, path, why);
  return rc;
}
