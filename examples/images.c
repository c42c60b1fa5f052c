/* The image readers of tarvik_register. Each format goes to a reader that
 * checks what it reads: PNG to libpng, which refuses any chunk whose
 * checksum does not match its contents; binary PGM and PPM to libnetpbm,
 * which reads their big-endian 16-bit samples and scales by the file's own
 * largest value; the other formats to stb_image. A file is either read
 * right or refused with a sentence that says what is wrong with it. */
#define _GNU_SOURCE
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <netpbm/pam.h>
#include <png.h>
#include <stb_image.h>

#include "host.h"

/* A reader library's own message, and the sentence that says why a file
 * cannot be read (the program's message names the file and gives it). */
#define MSG_LEN 256
#define WHY_LEN 512

/* One pixel as gray, from its first three channels' samples (gray repeats
 * its one channel) over the largest sample value. */
static float luma(double r, double g, double b, double top) {
  return (float)((0.299 * r + 0.587 * g + 0.114 * b) / top);
}

/* The gray values of n pixels of ch interleaved 8- or 16-bit samples. */
static void gray_of_samples(const void* data, int deep, size_t n, size_t ch, float* px) {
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

/* Room for w*h gray values; NULL when the size cannot be held. */
static float* gray_pixels(size_t w, size_t h) {
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX || w > SIZE_MAX / sizeof(float) / h) return NULL;
  return malloc(w * h * sizeof(float));
}

/* ---- PNG ---- */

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

/* Decodes a PNG at the start of f: palette as RGB, gray below 8 bits
 * widened to 8, alpha and transparency dropped, 16-bit samples kept. Every
 * chunk's checksum is checked, ancillary ones included, and the file is
 * read to its end chunk. */
static int read_png(FILE* f, Image* out, char why[WHY_LEN]) {
  PngSource src = {f, 0, 0, ""};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_failed, png_warned);
  png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    snprintf(why, WHY_LEN, "there is not enough memory to read it");
    return -1;
  }
  /* What setjmp returns to is freed there, so it is held in volatile. */
  uint8_t* volatile samples = NULL;
  png_bytep* volatile rows = NULL;
  float* volatile px = NULL;
  if (setjmp(png_jmpbuf(png))) {
    if (src.cut_short)
      snprintf(why, WHY_LEN, "it is cut short: the file ends before the image does");
    else if (src.read_failed)
      snprintf(why, WHY_LEN, "%s", src.why);
    else if (strcasestr(src.why, "out of memory") != NULL)
      snprintf(why, WHY_LEN, "there is not enough memory to read it");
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
  png_set_palette_to_rgb(png);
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

  gray_of_samples(samples, deep, w * h, ch, px);
  free(samples);
  free(rows);
  png_destroy_read_struct(&png, &info, NULL);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}

/* ---- Binary PGM and PPM ---- */

static char pnm_why[MSG_LEN];
static void pnm_failed(const char* msg) { snprintf(pnm_why, sizeof pnm_why, "%s", msg); }
static void pnm_said(const char* msg) { (void)msg; }

/* Decodes a binary PGM (P5) or PPM (P6) at the start of f; each sample is
 * divided by the file's largest value. libnetpbm reports a failure by a
 * jump to the buffer set here. */
static int read_pnm(FILE* f, Image* out, char why[WHY_LEN]) {
  static int started = 0;
  if (!started) {
    pm_init(prog, 0);
    pm_setusermessagefn(pnm_said);
    pm_setusererrormsgfn(pnm_failed);
    started = 1;
  }
  struct pam pam;
  tuple* volatile row = NULL;
  float* volatile px = NULL;
  jmp_buf failed;
  pm_setjmpbuf(&failed);
  if (setjmp(failed)) {
    pm_setjmpbuf(NULL);
    if (feof(f))
      snprintf(why, WHY_LEN, "it is cut short: the file ends before the image does");
    else if (strcasestr(pnm_why, "out of memory") != NULL)
      snprintf(why, WHY_LEN, "there is not enough memory to read it");
    else
      snprintf(why, WHY_LEN, "it is corrupt (%s)", pnm_why);
    if (row != NULL) pnm_freepamrow(row);
    free(px);
    return -1;
  }
  pnm_readpaminit(f, &pam, PAM_STRUCT_SIZE(tuple_type));
  const size_t w = (size_t)pam.width, h = (size_t)pam.height;
  if ((px = gray_pixels(w, h)) == NULL) pm_error("out of memory");
  row = pnm_allocpamrow(&pam);
  const int rgb = pam.depth >= 3;
  for (size_t y = 0; y < h; ++y) {
    pnm_readpamrow(&pam, row);
    for (size_t x = 0; x < w; ++x) {
      const tuple t = row[x];
      px[y * w + x] = luma(t[0], t[rgb ? 1 : 0], t[rgb ? 2 : 0], (double)pam.maxval);
    }
  }
  pm_setjmpbuf(NULL);
  pnm_freepamrow(row);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}

/* ---- The other formats ---- */

/* Decodes a JPEG, BMP, TGA, GIF, PSD or HDR file with stb_image, 8-bit or,
 * where the file holds them, 16-bit samples. */
static int read_stb(FILE* f, Image* out, char why[WHY_LEN]) {
  int w = 0, h = 0, ch = 0;
  const int deep = stbi_is_16_bit_from_file(f);
  void* data = deep ? (void*)stbi_load_from_file_16(f, &w, &h, &ch, 0) : (void*)stbi_load_from_file(f, &w, &h, &ch, 0);
  if (data == NULL) {
    const char* reason = stbi_failure_reason();
    if (strcmp(reason, "unknown image type") == 0)
      snprintf(why, WHY_LEN,
               "it is not an image in a format this program reads (PNG, JPEG, BMP, TGA, binary PGM or PPM, GIF, PSD "
               "or HDR)");
    else if (strcmp(reason, "outofmem") == 0)
      snprintf(why, WHY_LEN, "there is not enough memory to read it");
    else
      snprintf(why, WHY_LEN, "it is corrupt or cut short (%s)", reason);
    return -1;
  }
  float* px = gray_pixels((size_t)w, (size_t)h);
  if (px == NULL) {
    stbi_image_free(data);
    snprintf(why, WHY_LEN, "there is not enough memory to read it");
    return -1;
  }
  gray_of_samples(data, deep, (size_t)w * (size_t)h, (size_t)ch, px);
  stbi_image_free(data);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}

/* ---- Dispatch ---- */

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
    else
      rc = read_stb(f, out, why);
  }
  fclose(f);
  if (rc != 0) fprintf(stderr, "%s: cannot read image %s: %s\n", prog, path, why);
  return rc;
}
