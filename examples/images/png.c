/* PNG through libpng, which refuses any chunk whose checksum does not match
 * its contents, checks zlib's own checksum and, read to the end chunk, sees
 * a file cut short. */
#define _GNU_SOURCE
#include <errno.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

#include "readers.h"

/* Deflate codes at most 258 bytes in two bits, so compressed data is never
 * smaller than 1/1032 of what it holds. */
#define DEFLATE_MAX_RATIO 1032

typedef struct {
  FILE* f;
  int cut_short;   /* the file ended before libpng had what it needed */
  int read_failed; /* reading the file failed (why holds the system's reason) */
  char why[MSG_LEN];
} PngSource;

static void png_failed(png_structp png, png_const_charp msg) {
  PngSource* src = png_get_error_ptr(png);
  snprintf(src->why, sizeof src->why, "%s", msg);
  png_longjmp(png, 1);
}

/* Warnings concern chunks that libpng read and then set aside (a colour
 * profile it does not trust, say); the pixels are whole, so they are not
 * shown. */
static void png_warned(png_structp png, png_const_charp msg) {
  (void)png;
  (void)msg;
}

static void png_source_read(png_structp png, png_bytep to, size_t n) {
  PngSource* src = png_get_io_ptr(png);
  if (fread(to, 1, n, src->f) == n) return;
  if (ferror(src->f)) {
    src->read_failed = 1;
    png_error(png, strerror(errno));
  }
  src->cut_short = 1;
  png_error(png, "the file ends early");
}

/* The gray values of n palette indices; -1 when one lies past the
 * palette's end (libpng would make it black). */
static int gray_of_indices(const uint8_t* index, size_t n, const png_color* colours, int n_colours, float* px) {
  for (size_t i = 0; i < n; ++i) {
    if (index[i] >= n_colours) return -1;
    const png_color c = colours[index[i]];
    px[i] = luma(c.red, c.green, c.blue, 255.0);
  }
  return 0;
}

/* Decodes a PNG at the start of f: palette indices through the palette,
 * gray below 8 bits widened to 8, alpha and transparency dropped, 16-bit
 * samples kept. Every chunk's checksum is checked, ancillary ones
 * included, the file is read to its end chunk, and a pixel whose palette
 * index lies past the palette's end makes the file corrupt. */
int read_png(FILE* f, Image* out, char why[WHY_LEN]) {
  PngSource src = {f, 0, 0, ""};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_failed, png_warned);
  png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  /* What setjmp returns to is freed there, so it is held in volatile. */
  uint8_t* volatile samples = NULL;
  png_bytep* volatile rows = NULL;
  float* volatile px = NULL;
  if (setjmp(png_jmpbuf(png))) {
    if (src.cut_short)
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (src.read_failed)
      snprintf(why, WHY_LEN, "%s", src.why);
    else if (strcasestr(src.why, "out of memory") != NULL)
      snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    else if (strstr(src.why, "CRC") != NULL)
      snprintf(why, WHY_LEN, "it is corrupt: a chunk's checksum does not match its contents (%s)", src.why);
    else
      snprintf(why, WHY_LEN, "it is corrupt (%s)", src.why);
    free(samples);
    free(rows);
    free(px);
    png_destroy_read_struct(&png, &info, NULL);
    return -1;
  }
  png_set_read_fn(png, &src, png_source_read);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  const int palette = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;

  /* A header may claim more pixels than the file can hold at deflate's
   * best: such a file is cut short, however much memory there is. */
  const uint64_t size = file_size(f);
  const uint64_t raw = (uint64_t)png_get_image_height(png, info) * ((uint64_t)png_get_rowbytes(png, info) + 1);
  if (size > 0 && raw / DEFLATE_MAX_RATIO > size) {
    src.cut_short = 1;
    png_error(png, "the image is larger than the file can hold");
  }

  if (palette)
    png_set_packing(png); /* one index per byte */
  else
    png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  const uint16_t one = 1;
  if (png_get_bit_depth(png, info) == 16 && *(const uint8_t*)&one == 1) png_set_swap(png); /* host order */
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const size_t ch = png_get_channels(png, info), stride = png_get_rowbytes(png, info);
  const int deep = png_get_bit_depth(png, info) == 16;
  px = gray_pixels(w, h);
  if (px == NULL || stride > SIZE_MAX / h || (samples = malloc(stride * h)) == NULL ||
      (rows = malloc(h * sizeof *rows)) == NULL)
    png_error(png, "out of memory");
  for (size_t y = 0; y < h; ++y) rows[y] = samples + y * stride;
  png_read_image(png, rows);
  png_read_end(png, NULL);

  png_colorp colours = NULL;
  int n_colours = 0;
  if (!palette)
    gray_of_samples(samples, deep, w * h, ch, px);
  else if (png_get_PLTE(png, info, &colours, &n_colours) == 0 ||
           gray_of_indices(samples, w * h, colours, n_colours, px) != 0)
    png_error(png, "a pixel's palette index lies past the palette's end");
  free(samples);
  free(rows);
  png_destroy_read_struct(&png, &info, NULL);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}
