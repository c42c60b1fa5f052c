/* JPEG through libjpeg. libjpeg decodes what it can of a damaged file and
 * warns: a file that ends early gets its missing part filled in, damaged
 * data is skipped. Such warnings are taken as the errors they are; only
 * those that leave the pixels as stored are let pass. The image is turned
 * as its Exif data says it is shown; the variants that libjpeg does not
 * read (lossless and hierarchical coding, 12-bit samples, components of no
 * known colour space, a height given after the image) are refused by name. */
#include <setjmp.h>
#include <stdio.h> /* before jpeglib.h, which uses FILE and size_t */
#include <string.h>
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

/* The sentence for a failure of libjpeg's that names a variant of JPEG it
 * does not read, else 0. */
static int variant_not_read(const struct jpeg_decompress_struct* jpeg, const JpegErrors* err, char why[WHY_LEN]) {
  const int code = err->mgr.msg_code, arg = err->mgr.msg_parm.i[0];
  const char* lead = "it is a JPEG this program does not read:";
  if (code == JERR_SOF_UNSUPPORTED) {
    /* SOF markers 0xC3, 0xC7, 0xCB and 0xCF code losslessly; 0xC5 to 0xC7
     * and 0xCD to 0xCF hierarchically. */
    const int lossless = (arg & 3) == 3, hierarchical = (arg & 7) >= 5;
    snprintf(why, WHY_LEN, "%s its coding is %s%s%s (SOF type 0x%02X); libjpeg reads baseline and progressive ones",
             lead, hierarchical ? "hierarchical" : "", hierarchical && lossless ? " and " : "",
             lossless ? "lossless" : "", arg);
  } else if (code == JERR_BAD_PRECISION) {
    snprintf(why, WHY_LEN, "%s its samples have %d bits; libjpeg reads 8-bit ones", lead, arg);
  } else if (code == JERR_EMPTY_IMAGE && jpeg->image_height == 0 && jpeg->image_width > 0) {
    snprintf(why, WHY_LEN, "%s its height is given after the image data (a DNL marker)", lead);
  } else if (code == JERR_EMPTY_IMAGE) {
    snprintf(why, WHY_LEN, "it has no pixels: its header gives a size of %u x %u px", jpeg->image_width,
             jpeg->image_height);
  } else if (code == JERR_IMAGE_TOO_BIG) {
    snprintf(why, WHY_LEN, "%s a side exceeds %d px, the most libjpeg reads", lead, arg);
  } else if (code == JERR_NOT_COMPILED || code == JERR_ARITH_NOTIMPL || code == JERR_CCIR601_NOTIMPL) {
    snprintf(why, WHY_LEN, "%s %s", lead, err->msg);
  } else {
    return 0;
  }
  return 1;
}

/* How the image is shown, by the Exif data of its APP1 segment. */
static int shown_by_exif(const struct jpeg_decompress_struct* jpeg) {
  for (jpeg_saved_marker_ptr m = jpeg->marker_list; m != NULL; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && memcmp(m->data, "Exif\0\0", 6) == 0)
      return exif_orientation(m->data + 6, m->data_length - 6);
  return SHOWN_AS_STORED;
}

/* Decodes a JPEG at the start of f: gray and colour (YCbCr, RGB) files
 * through libjpeg's own conversion, CMYK and YCCK ones as Adobe stores
 * them. */
int read_jpeg(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  struct jpeg_decompress_struct jpeg;
  JpegErrors err;
  jpeg.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_failed;
  err.mgr.emit_message = jpeg_said;
  err.cut_short = 0;
  err.msg[0] = '\0';
  /* What setjmp returns to is freed there, so it is held in volatile. */
  uint8_t* volatile row = NULL;
  if (setjmp(err.failed)) {
    if (err.cut_short)
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (err.mgr.msg_code == JERR_OUT_OF_MEMORY)
      snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    else if (!variant_not_read(&jpeg, &err, why))
      snprintf(why, WHY_LEN, "it is corrupt (%s)", err.msg);
    free(row);
    jpeg_destroy_decompress(&jpeg);
    return -1;
  }
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, f);
  jpeg_save_markers(&jpeg, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&jpeg, TRUE);
  const int shown = shown_by_exif(&jpeg);
  int rc = check_size(out, jpeg.image_width, jpeg.image_height, room, why);
  if (rc == 0 && jpeg.jpeg_color_space == JCS_UNKNOWN) {
    snprintf(why, WHY_LEN,
             "it is a JPEG this program does not read: its %d colour components are of no colour space libjpeg "
             "knows; it reads gray, YCbCr, RGB, CMYK and YCCK ones",
             jpeg.num_components);
    rc = -1;
  }
  if (rc != 0) {
    jpeg_destroy_decompress(&jpeg);
    return rc;
  }
  const int cmyk = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
  jpeg.out_color_space = cmyk ? JCS_CMYK : jpeg.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&jpeg);

  const size_t w = jpeg.output_width, h = jpeg.output_height, ch = (size_t)jpeg.output_components;
  if (gray_pixels(out, why) != 0 || (row = malloc(w * ch)) == NULL) {
    err.mgr.msg_code = JERR_OUT_OF_MEMORY;
    longjmp(err.failed, 1);
  }
  while (jpeg.output_scanline < h) {
    JSAMPROW rows[1] = {row};
    float* gray = out->px + (size_t)jpeg.output_scanline * w;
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
  return orient(out, shown, why);
}
