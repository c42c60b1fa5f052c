/* GIF through giflib, which reads the whole file, every frame and the
 * trailer, and fails where the file ends early or its data is damaged. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <gif_lib.h>

#include "readers.h"

typedef struct {
  FILE* f;
  int cut_short;   /* the file ended before giflib had what it asked for */
  int read_failed; /* reading it failed, with errno in err */
  int err;
} GifSource;

static int gif_source_read(GifFileType* gif, GifByteType* to, int n) {
  GifSource* src = gif->UserData;
  const size_t got = fread(to, 1, (size_t)n, src->f);
  if (got < (size_t)n) {
    if (ferror(src->f))
      src->read_failed = 1, src->err = errno;
    else
      src->cut_short = 1;
  }
  return (int)got;
}

/* Says why the GIF is refused: the file's end or a read error where one
 * came first, else giflib's error `code`, or `damage` when it is not NULL.
 * Frees what giflib holds. */
static int gif_refused(GifFileType* gif, const GifSource* src, int code, const char* damage, char why[WHY_LEN]) {
  if (src->cut_short)
    snprintf(why, WHY_LEN, WHY_CUT_SHORT);
  else if (src->read_failed)
    snprintf(why, WHY_LEN, "%s", strerror(src->err));
  else if (damage != NULL)
    snprintf(why, WHY_LEN, "it is corrupt (%s)", damage);
  else if (code == D_GIF_ERR_NOT_ENOUGH_MEM)
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  else
    snprintf(why, WHY_LEN, "it is corrupt (%s)", GifErrorString(code));
  int ignored;
  if (gif != NULL) DGifCloseFile(gif, &ignored);
  return -1;
}

/* Decodes the first frame of a GIF at the start of f onto its canvas, as
 * GIF viewers show it before any animation: the frame's pixels in its
 * colour table's colours, its transparent ones black, and the canvas
 * around the frame in the background colour (black when that is colour 0
 * or there is no global table). A frame that leaves the canvas, or a pixel
 * whose index lies past its colour table's end, makes the file corrupt. */
int read_gif(FILE* f, Image* out, char why[WHY_LEN]) {
  GifSource src = {f, 0, 0, 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, gif_source_read, &code);
  if (gif == NULL) return gif_refused(NULL, &src, code, NULL, why);
  if (DGifSlurp(gif) != GIF_OK) return gif_refused(gif, &src, gif->Error, NULL, why);
  if (gif->ImageCount < 1) return gif_refused(gif, &src, 0, "it holds no image", why);

  const SavedImage* frame = &gif->SavedImages[0];
  const GifImageDesc* d = &frame->ImageDesc;
  const ColorMapObject* table = d->ColorMap != NULL ? d->ColorMap : gif->SColorMap;
  const size_t w = (size_t)gif->SWidth, h = (size_t)gif->SHeight;
  if (w == 0 || h == 0 || d->Left < 0 || d->Top < 0 || (size_t)d->Left + (size_t)d->Width > w ||
      (size_t)d->Top + (size_t)d->Height > h)
    return gif_refused(gif, &src, 0, "the first frame does not lie on the canvas", why);
  if (table == NULL) return gif_refused(gif, &src, 0, "the first frame has no colour table", why);
  GraphicsControlBlock gcb = {0, false, 0, NO_TRANSPARENT_COLOR};
  DGifSavedExtensionToGCB(gif, 0, &gcb);

  float* px = gray_pixels(w, h);
  if (px == NULL) return gif_refused(gif, &src, D_GIF_ERR_NOT_ENOUGH_MEM, NULL, why);
  const GifColorType* bg =
      gif->SColorMap != NULL && gif->SBackGroundColor > 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount
          ? &gif->SColorMap->Colors[gif->SBackGroundColor]
          : NULL;
  const float around = bg != NULL ? luma(bg->Red, bg->Green, bg->Blue, 255.0) : 0.0f;
  for (size_t i = 0; i < w * h; ++i) px[i] = around;
  for (size_t y = 0; y < (size_t)d->Height; ++y) {
    for (size_t x = 0; x < (size_t)d->Width; ++x) {
      const int index = frame->RasterBits[y * (size_t)d->Width + x];
      if (index >= table->ColorCount) {
        free(px);
        return gif_refused(gif, &src, 0, "a pixel's colour index lies past its colour table's end", why);
      }
      const GifColorType* c = &table->Colors[index];
      px[(d->Top + y) * w + d->Left + x] =
          index == gcb.TransparentColor ? 0.0f : luma(c->Red, c->Green, c->Blue, 255.0);
    }
  }
  DGifCloseFile(gif, &code);
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}
