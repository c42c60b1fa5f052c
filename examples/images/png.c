/* PNG through libpng, which refuses any chunk whose checksum does not match
 * its contents, checks zlib's own checksum and, read to the end chunk, sees
 * a file cut short. Every colour type and depth is read, interlaced or not;
 * a palette image by its palette, transparency and alpha ignored. An eXIf
 * chunk that says the image is shown turned or mirrored is refused: viewers
 * differ on whether a PNG's Exif orientation applies, and a PNG stores its
 * rows as they are shown. */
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
  int no_pixels;   /* the header gives a width or height of 0 */
  char why[MSG_LEN];
} PngSource;

static void png_failed(png_structp png, png_const_charp msg) {
  PngSource* src = png_get_error_ptr(png);
  snprintf(src->why, sizeof src->why, "%s", msg);
  png_longjmp(png, 1);
}

/* Warnings concern chunks that libpng read and then set aside (a colour
 * profile it does not trust, say); the pixels are whole, so they are not
 * shown. One comes before the error of a header with a side of 0. */
static void png_warned(png_structp png, png_const_charp msg) {
  PngSource* src = png_get_error_ptr(png);
  if (strstr(msg, "is zero in IHDR") != NULL) src->no_pixels = 1;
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

/* -1 with `why` when the eXIf chunk read so far says the image is shown
 * turned or mirrored, else 0. */
static int turned(png_structp png, png_infop info, char why[WHY_LEN]) {
  png_bytep exif = NULL;
  png_uint_32 len = 0;
  const int shown = png_get_eXIf_1(png, info, &len, &exif) != 0 ? exif_orientation(exif, len) : SHOWN_AS_STORED;
  if (shown == SHOWN_AS_STORED) return 0;
  snprintf(why, WHY_LEN,
           "it is a PNG this program does not read: its Exif data says it is shown turned or mirrored (orientation "
           "%d); store its pixels as they are shown",
           shown);
  return -1;
}

/* Decodes a PNG at the start of f: palette indices through the palette,
 * gray below 8 bits widened to 8, alpha and transparency dropped, 16-bit
 * samples kept. Every chunk's checksum is checked, ancillary ones
 * included, the file is read to its end chunk, and a pixel whose palette
 * index lies past the palette's end makes the file corrupt. */
int read_png(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  PngSource src = {f, 0, 0, 0, ""};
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
  volatile int refused = 0; /* a refusal whose sentence is in why: check_size's, or -1 */
  if (setjmp(png_jmpbuf(png))) {
    if (refused != 0)
      ; /* its sentence is said */
    else if (src.cut_short)
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (src.no_pixels)
      snprintf(why, WHY_LEN, "it has no pixels: its header gives a width or height of 0");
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
    png_destroy_read_struct(&png, &info, NULL);
    return refused != 0 ? refused : -1;
  }
  png_set_read_fn(png, &src, png_source_read);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  /* libpng's own size limit (a million pixels a side) would call a larger
   * image corrupt; the size is checked against the engine's room below. */
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  const int palette = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
  if ((refused = check_size(out, png_get_image_width(png, info), png_get_image_height(png, info), room, why)) != 0 ||
      (refused = turned(png, info, why)) != 0)
    png_error(png, "refused");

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

  const size_t w = out->w, h = out->h;
  const size_t ch = png_get_channels(png, info), stride = png_get_rowbytes(png, info);
  const int deep = png_get_bit_depth(png, info) == 16;
  if ((samples = malloc(stride * h)) == NULL || (rows = malloc(h * sizeof *rows)) == NULL ||
      gray_pixels(out, why) != 0)
    png_error(png, "out of memory");
  for (size_t y = 0; y < h; ++y) rows[y] = samples + y * stride;
  png_read_image(png, rows);
  png_read_end(png, info); /* an eXIf chunk may come after the image data */
  if ((refused = turned(png, info, why)) != 0) png_error(png, "refused");

  png_colorp colours = NULL;
  int n_colours = 0;
  if (!palette)
    gray_of_samples(samples, deep, w * h, ch, out->px);
  else if (png_get_PLTE(png, info, &colours, &n_colours) == 0 ||
           gray_of_indices(samples, w * h, colours, n_colours, out->px) != 0)
    png_error(png, "a pixel's palette index lies past the palette's end");
  free(samples);
  free(rows);
  png_destroy_read_struct(&png, &info, NULL);
  return 0;
}
