/* Failures of tarvik_register said in words: the engine's error text with
 * what the program was doing, settings the engine refused, and
 * registrations that found no keypoints, no pose or no memory, with what
 * would give them. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "host.h"

/* 1 when the text of n bytes ends with the error's name, after ": ". */
static int ends_with_error(const char* why, size_t n, const char* error) {
  const size_t len = strlen(error);
  return n >= len + 2 && memcmp(why + n - len - 2, ": ", 2) == 0 && memcmp(why + n - len, error, len) == 0;
}

int engine_error_in(tvk_engine* e, const char* what, const char* step) {
  char why[1024];
  const size_t n = tvk_error(e, why, sizeof why);
  fprintf(stderr, "%s: %s failed%s%s: %.*s\n", prog, what, step != NULL ? " in " : "", step != NULL ? step : "", (int)n,
          why);
  return ends_with_error(why, n, "OutOfMemory") ? FAILED_OUT_OF_MEMORY
         : ends_with_error(why, n, "NoModel")   ? FAILED_NO_MODEL
                                                : FAILED_OTHER;
}

void engine_error(tvk_engine* e, const char* what) { (void)engine_error_in(e, what, NULL); }

/* ---- Settings ---- */

void settings_refused(tvk_engine* e, const char* path, const char* json, size_t len) {
  static const struct {
    const char* error;
    const char* words;
  } kWords[] = {
      {"UnknownSetting", "it names a setting that does not exist"},
      {"SyntaxError", "it is not JSON"},
      {"UnexpectedEndOfInput", "it is not JSON: it ends before its object does"},
      {"DuplicateField", "it gives a setting twice"},
      {"ExpectedObject", "it is not a JSON object of setting names and values"},
      {"UnexpectedToken", "a setting's value is of the wrong kind (a number, text, true or false)"},
      {"InvalidNumber", "a setting's value is not a number that setting takes (a whole number, say)"},
      {"InvalidEnumTag", "a setting's value is not one of the names that setting takes"},
      {"Overflow", "a setting's value is out of its range"},
      {"InvalidCharacter", "a setting's value holds characters that setting does not take"},
      {"OutOfMemory", "there is not enough memory to apply it"},
  };
  char why[256];
  const size_t n = tvk_error(e, why, sizeof why - 1);
  why[n] = '\0';
  const char* error = strstr(why, ": ") != NULL ? strstr(why, ": ") + 2 : why;
  const char* words = "the engine refused it";
  for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i)
    if (strcmp(error, kWords[i].error) == 0) words = kWords[i].words;
  if (len == 0) words = "the file is empty; give a JSON object of setting names and values, such as {}";
  if (len >= 3 && memcmp(json, "\xEF\xBB\xBF", 3) == 0)
    words = "it begins with a byte order mark, which JSON does not allow; save it as UTF-8 without one";
  fprintf(stderr, "%s: settings %s: %s (%s)\n", prog, path, words, why);
}

/* ---- Registrations that failed ---- */

void explain_out_of_memory(const Image img[2]) {
  fprintf(stderr,
          "%s: the device could not hold the buffers for images of this size (fixed %u x %u px, moving %u x %u px); "
          "registering smaller copies works\n",
          prog, img[0].w, img[0].h, img[1].w, img[1].h);
}

/* Where POS-GIFT looks for keypoints: its descriptor is a disk of rings
 * (radii the ring step times 1, 3, 6, ..., the triangular numbers), and
 * a keypoint lies where the whole disk fits, one pixel more than its outer
 * radius inside each border, in an image whose sides exceed twice that
 * radius plus 4 px. Both 0 for another detector. */
typedef struct {
  uint32_t margin; /* px from each border */
  uint32_t least;  /* the sides must exceed this */
} KeypointRoom;

static KeypointRoom keypoint_room(tvk_engine* e) {
  double info[5];
  KeypointRoom room = {0, 0};
  if (tvk_pg_info(e, info) != 0) return room;
  const double rings = info[2], outer = info[4] * rings * (rings + 1) / 2;
  room.margin = (uint32_t)(outer + 1);
  room.least = (uint32_t)ceil(2 * outer + 4);
  return room;
}

/* The part of a side where keypoints may lie, in px. */
static uint32_t inside(uint32_t side, KeypointRoom room) { return side > 2 * room.margin ? side - 2 * room.margin : 0; }

/* 1 when the image's values differ by less than one 8-bit step between
 * its rows and columns from..(size - from). */
static int flat(const Image* im, uint32_t from) {
  float lo = INFINITY, hi = -INFINITY;
  for (uint32_t y = from; y + from < im->h; ++y)
    for (uint32_t x = from; x + from < im->w; ++x) {
      const float v = im->px[(size_t)y * im->w + x];
      lo = fminf(lo, v);
      hi = fmaxf(hi, v);
    }
  return !(hi - lo >= 1.0f / 255.0f);
}

void explain_no_keypoints(tvk_engine* e, const char* const paths[2], const Image img[2], const uint32_t found[2]) {
  static const char* const kImage[2] = {"fixed", "moving"};
  const KeypointRoom room = keypoint_room(e);
  for (int i = 0; i < 2; ++i) {
    if (found[i] != 0) continue;
    const Image* im = &img[i];
    const uint32_t shorter = im->w < im->h ? im->w : im->h;
    const uint32_t in_w = inside(im->w, room), in_h = inside(im->h, room);
    fprintf(stderr, "%s: registration failed in detection: no keypoints were found in the %s image %s\n", prog,
            kImage[i], paths[i]);
    if (room.margin > 0 && shorter <= room.least)
      fprintf(stderr,
              "%s: it is %u x %u px, too small: keypoints lie at least %u px inside each border, where the "
              "descriptor's disk fits, and only in images whose sides exceed %u px\n",
              prog, im->w, im->h, room.margin, room.least);
    else if (flat(im, room.margin))
      fprintf(stderr, "%s: it has no structure where keypoints are looked for: it is blank there\n", prog);
    else if (room.margin > 0 && (in_w < room.margin || in_h < room.margin))
      fprintf(stderr,
              "%s: keypoints lie at least %u px inside each border, where the descriptor's disk fits, which leaves "
              "the middle %u x %u px of this %u x %u px image, and there is too little structure there; larger "
              "images give more room\n",
              prog, room.margin, in_w, in_h, im->w, im->h);
    else
      fprintf(stderr, "%s: it has too little structure (edges, corners, texture) to give keypoints\n", prog);
  }
}

void explain_no_model(tvk_engine* e, const char* const paths[2], const Image img[2], const uint32_t found[2]) {
  fprintf(stderr,
          "%s: no pose is supported by enough matched keypoints: the fixed image %s gave %u keypoint%s, the moving "
          "image %s %u; a pose needs at least four keypoints of each image that match one another\n",
          prog, paths[0], found[0], found[0] == 1 ? "" : "s", paths[1], found[1]);
  const KeypointRoom room = keypoint_room(e);
  for (int i = 0; i < 2; ++i) {
    const uint32_t in_w = inside(img[i].w, room), in_h = inside(img[i].h, room);
    if (room.margin > 0 && (in_w < room.margin || in_h < room.margin)) {
      fprintf(stderr,
              "%s: small images give few keypoints: keypoints lie at least %u px inside each border, which leaves "
              "the middle %u x %u px of the %u x %u px %s image; larger images give more\n",
              prog, room.margin, in_w, in_h, img[i].w, img[i].h, i == 0 ? "fixed" : "moving");
      return;
    }
  }
}
