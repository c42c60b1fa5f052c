/* GIF through giflib, read record by record: the canvas size is checked
 * before anything else is read, the first frame is drawn on the canvas,
 * and every later frame and extension is decoded and let go, so that a file
 * that ends early or whose data is damaged anywhere is refused while the
 * memory taken stays that of the canvas and one row. */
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

/* The rows of a frame in the order it stores them: interlaced frames store
 * every 8th row from row 0, then every 8th from 4, every 4th from 2 and
 * every 2nd from 1. */
static size_t stored_row(size_t i, size_t h, int interlaced) {
  if (!interlaced) return i;
  static const size_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const size_t rows = h > kStart[pass] ? (h - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (i < rows) return kStart[pass] + i * kStep[pass];
    i -= rows;
  }
  return 0; /* not reached: i < h */
}

/* Decodes the frame whose descriptor giflib has just read, row by row into
 * `row`; the first one (px not NULL) is drawn on the canvas in its colour
 * table's colours, its transparent index black. NULL, or what is wrong. */
static const char* read_frame(GifFileType* gif, GifPixelType* row, float* px, const GraphicsControlBlock* gcb) {
  const GifImageDesc* d = &gif->Image;
  const size_t w = (size_t)gif->SWidth, h = (size_t)gif->SHeight;
  if (d->Left < 0 || d->Top < 0 || (size_t)d->Left + (size_t)d->Width > w || (size_t)d->Top + (size_t)d->Height > h)
    return "a frame does not lie on the canvas";
  const ColorMapObject* table = d->ColorMap != NULL ? d->ColorMap : gif->SColorMap;
  if (px != NULL && table == NULL) return "the first frame has no colour table";
  if (d->Width == 0 || d->Height == 0) /* no rows: the call reads the frame's end */
    return DGifGetLine(gif, row, 0) == GIF_OK ? NULL : "";
  for (size_t i = 0; i < (size_t)d->Height; ++i) {
    if (DGifGetLine(gif, row, d->Width) != GIF_OK) return "";
    if (px == NULL) continue;
    float* to = px + (d->Top + stored_row(i, (size_t)d->Height, d->Interlace)) * w + d->Left;
    for (size_t x = 0; x < (size_t)d->Width; ++x) {
      if (row[x] >= table->ColorCount) return "a pixel's colour index lies past its colour table's end";
      const GifColorType* c = &table->Colors[row[x]];
      to[x] = row[x] == gcb->TransparentColor ? 0.0f : luma(c->Red, c->Green, c->Blue, 255.0);
    }
  }
  return NULL;
}

/* Decodes the first frame of a GIF at the start of f onto its canvas, as
 * GIF viewers show it before any animation: the frame's pixels in its
 * colour table's colours, its transparent ones black, and the canvas
 * around the frame in the background colour (black when that is colour 0
 * or there is no global table). A frame that leaves the canvas, or a pixel
 * whose index lies past its colour table's end, makes the file corrupt. */
int read_gif(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  GifSource src = {f, 0, 0, 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, gif_source_read, &code);
  if (gif == NULL) return gif_refused(NULL, &src, code, NULL, why);
  const int fits = check_size(out, (uint64_t)gif->SWidth, (uint64_t)gif->SHeight, room, why);
  GifPixelType* row = NULL;
  if (fits == 0 && (gray_pixels(out, why) != 0 || (row = malloc((size_t)gif->SWidth)) == NULL))
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  if (fits != 0 || row == NULL) {
    DGifCloseFile(gif, &code);
    return fits != 0 ? fits : -1;
  }
  const size_t w = (size_t)gif->SWidth, h = (size_t)gif->SHeight;
  const GifColorType* bg =
      gif->SColorMap != NULL && gif->SBackGroundColor > 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount
          ? &gif->SColorMap->Colors[gif->SBackGroundColor]
          : NULL;
  const float around = bg != NULL ? luma(bg->Red, bg->Green, bg->Blue, 255.0) : 0.0f;
  for (size_t i = 0; i < w * h; ++i) out->px[i] = around;

  GraphicsControlBlock gcb = {0, false, 0, NO_TRANSPARENT_COLOR}; /* the first frame's */
  int frames = 0;
  const char* damage = NULL;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  while (damage == NULL && record != TERMINATE_RECORD_TYPE) {
    if (DGifGetRecordType(gif, &record) != GIF_OK) {
      damage = "";
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      damage = DGifGetImageDesc(gif) != GIF_OK ? "" : read_frame(gif, row, frames == 0 ? out->px : NULL, &gcb);
      ++frames;
    } else if (record == EXTENSION_RECORD_TYPE) {
      int kind = 0;
      GifByteType* block = NULL;
      if (DGifGetExtension(gif, &kind, &block) != GIF_OK) damage = "";
      if (damage == NULL && kind == GRAPHICS_EXT_FUNC_CODE && frames == 0 && block != NULL &&
          DGifExtensionToGCB(block[0], block + 1, &gcb) != GIF_OK)
        damage = "a graphic control extension is not 4 bytes long";
      while (damage == NULL && block != NULL)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) damage = "";
    }
  }
  free(row);
  if (damage == NULL && frames == 0) damage = "it holds no image";
  if (damage != NULL) return gif_refused(gif, &src, gif->Error, damage[0] != '\0' ? damage : NULL, why);
  DGifCloseFile(gif, &code);
  return 0;
}
