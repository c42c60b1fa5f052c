/* Binary PGM and PPM through libnetpbm, which reads their big-endian 16-bit
 * samples, refuses a sample above the file's largest value and sees a file
 * cut short. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <netpbm/pam.h>

#include "readers.h"

static char pnm_why[MSG_LEN];
static void pnm_failed(const char* msg) { snprintf(pnm_why, sizeof pnm_why, "%s", msg); }
static void pnm_said(const char* msg) { (void)msg; }

/* Decodes a binary PGM (P5) or PPM (P6) at the start of f; each sample is
 * divided by the file's largest value. libnetpbm reports a failure by a
 * jump to the buffer set here. */
int read_pnm(FILE* f, Image* out, char why[WHY_LEN]) {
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
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (strcasestr(pnm_why, "out of memory") != NULL)
      snprintf(why, WHY_LEN, WHY_NO_MEMORY);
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
