/* Binary PGM and PPM through libnetpbm, which reads their big-endian 16-bit
 * samples, refuses a sample above the file's largest value and sees a file
 * cut short. The other Netpbm formats are refused by name. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <netpbm/pam.h>

#include "readers.h"

static char pnm_why[MSG_LEN];
static void pnm_failed(const char* msg) { snprintf(pnm_why, sizeof pnm_why, "%s", msg); }
static void pnm_said(const char* msg) { (void)msg; }

/* The Netpbm formats by their second byte, from '1': the names of those
 * not read, NULL for binary PGM and PPM. */
static const char* const kNotRead[7] = {"a PBM (a bitmap) in text", "a PGM in text (plain PGM)",
                                        "a PPM in text (plain PPM)", "a PBM (a bitmap)",
                                        NULL, NULL, "a PAM"};

/* Decodes a binary PGM (P5) or PPM (P6) at the start of f; each sample is
 * divided by the file's largest value. libnetpbm reports a failure by a
 * jump to the buffer set here. */
int read_pnm(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  uint8_t magic[2];
  if (read_bytes(f, magic, 2, why) != 0 || fseek(f, 0, SEEK_SET) != 0) return -1;
  const char* not_read = kNotRead[magic[1] - '1'];
  if (not_read != NULL) {
    snprintf(why, WHY_LEN, "it is a Netpbm image this program does not read: it is %s; it reads binary PGM and PPM",
             not_read);
    return -1;
  }
  static int started = 0;
  if (!started) {
    pm_init(prog, 0);
    pm_setusermessagefn(pnm_said);
    pm_setusererrormsgfn(pnm_failed);
    started = 1;
  }
  struct pam pam;
  tuple* volatile row = NULL;
  jmp_buf failed;
  pm_setjmpbuf(&failed);
  if (setjmp(failed)) {
    pm_setjmpbuf(NULL);
    if (feof(f))
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    else if (strcasestr(pnm_why, "out of memory") != NULL)
      snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    else if (strncmp(pnm_why, "Width is zero", 13) == 0 || strncmp(pnm_why, "Height is zero", 14) == 0)
      snprintf(why, WHY_LEN, "it has no pixels: its header gives a width or height of 0");
    else
      snprintf(why, WHY_LEN, "it is corrupt (%s)", pnm_why);
    if (row != NULL) pnm_freepamrow(row);
    return -1;
  }
  pnm_readpaminit(f, &pam, PAM_STRUCT_SIZE(tuple_type));
  const size_t w = (size_t)pam.width, h = (size_t)pam.height;
  const int fits = check_size(out, w, h, room, why);
  if (fits != 0 || gray_pixels(out, why) != 0) {
    pm_setjmpbuf(NULL);
    return fits != 0 ? fits : -1;
  }
  row = pnm_allocpamrow(&pam);
  const int rgb = pam.depth >= 3;
  for (size_t y = 0; y < h; ++y) {
    pnm_readpamrow(&pam, row);
    for (size_t x = 0; x < w; ++x) {
      const tuple t = row[x];
      out->px[y * w + x] = luma(t[0], t[rgb ? 1 : 0], t[rgb ? 2 : 0], (double)pam.maxval);
    }
  }
  pm_setjmpbuf(NULL);
  pnm_freepamrow(row);
  return 0;
}
