/* JPEG through libjpeg. libjpeg decodes what it can of a damaged file and
 * warns: a file that ends early gets its missing part filled in, damaged
 * data is skipped. Such warnings are taken as the errors they are; only
 * those that leave the pixels as stored are let pass. */
#include <setjmp.h>
#include <stdio.h> /* before jpeglib.h, which uses FILE and size_t */
#include <stdlib.h>
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>

#include "readers.h"

typedef struct {
  struct jpeg_error_mgr mgr; /* first, so that libjpeg's pointer is ours */
  jmp_buf failed;
  int cut_short;
  char msg[JMSG_LENGTH_MAX];
} JpegErrors;

static void jpeg_failed(j_common_ptr c) {
  JpegErrors* err = (JpegErrors*)c->err;
  c->err->format_message(c, err->msg);
  longjmp(err->failed, 1);
}

/* Warnings that leave every pixel as the file stores it: bytes skipped
 * between segments, a colour transform code or JFIF version not known, an
 * ICC profile that is not used. */
static int harmless(int code) {
  return code == JWRN_EXTRANEOUS_DATA || code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC;
}

static void jpeg_said(j_common_ptr c, int level) {
  if (level >= 0 || harmless(c->err->msg_code)) return; /* traces, and harmless warnings */
  ((JpegErrors*)c->err)->cut_short = c->err->msg_code == JWRN_JPEG_EOF;
  jpeg_failed(c);
}

/* A CMYK sample under the black of its pixel, as Adobe stores both
 * (inverted: 255 is no ink). */
static double under_black(int c, int k) { return c * k / 255.0; }

/* Decodes a JPEG at the start of f: gray and colour (YCbCr, RGB) files
 * through libjpeg's own conversion, CMYK and YCCK ones as Adobe stores
 * them. */
int read_jpeg(FILE* f, Image* out, char why[WHY_LEN]) {
  struct jpeg_decompress_struct jpeg;
  JpegErrors err;
  jpeg.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_failed;
  err.mgr.emit_message = jpeg_said;
  err.cut_short = 0;
  err.msg[0] = '\0';
  /* What setjmp returns to is freed there, so it is held in volatile. */
  float* volatile px = NULL;
  uint8_t* volatile row = NULL;
  if (setjmp(err.failed)) {
    if (err.cut_short)
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (err.mgr.msg_code == JERR_OUT_OF_MEMORY)
      snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    else
      snprintf(why, WHY_LEN, "it is corrupt (%s)", err.msg);
    free(px);
    free(row);
    jpeg_destroy_decompress(&jpeg);
    return -1;
  }
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, f);
  jpeg_read_header(&jpeg, TRUE);
  const int cmyk = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
  jpeg.out_color_space = cmyk ? JCS_CMYK : jpeg.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&jpeg);

  const size_t w = jpeg.output_width, h = jpeg.output_height, ch = (size_t)jpeg.output_components;
  if ((px = gray_pixels(w, h)) == NULL || (row = malloc(w * ch)) == NULL) {
    err.mgr.msg_code = JERR_OUT_OF_MEMORY;
    longjmp(err.failed, 1);
  }
  while (jpeg.output_scanline < h) {
    JSAMPROW rows[1] = {row};
    float* gray = px + (size_t)jpeg.output_scanline * w;
    jpeg_read_scanlines(&jpeg, rows, 1);
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* s = row + x * ch;
      if (cmyk)
        gray[x] = luma(under_black(s[0], s[3]), under_black(s[1], s[3]), under_black(s[2], s[3]), 255.0);
      else
        gray[x] = luma(s[0], s[ch == 3 ? 1 : 0], s[ch == 3 ? 2 : 0], 255.0);
    }
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  free(row);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}
