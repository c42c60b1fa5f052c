/*
 * libtarvik: registration of two 2-D images on the GPU.
 *
 * Conventions of every function:
 *  - The handle comes from tvk_create; only tvk_destroy accepts NULL.
 *  - Sides are 0 (moving image) and 1 (fixed image). A pose is nine doubles,
 *    row-major, mapping a 1-based moving-image pixel (x+1, y+1, 1) to the
 *    fixed-image pixel in the same form.
 *  - Buffers are passed as a pointer and a capacity; texts are copied without
 *    a terminating zero byte. Inputs are consumed during the call.
 *  - A fallible function returns 0 (or a count) on success and -1 on failure;
 *    the failure leaves "<operation>: <ErrorName>" as the engine's error text
 *    (the operation is the function's name without "tvk_"), which tvk_error
 *    hands out. A successful call leaves a pending error text alone.
 *  - "A GPU error" below is any error that waiting for GPU work reports:
 *    DeviceLost (then at every later wait), ReadFailed, DispatchTooLarge,
 *    PipelineFailed (a kernel that failed to build, or work the device
 *    refused), OutOfMemory (device memory, or a buffer that could not be
 *    created), WriteFailed or NoSpaceLeft (a buffer write or a staged block
 *    that the GPU layer refused). Work that a call records without waiting
 *    for it, such as an image's preparation, fails at the next call that
 *    waits, under that call's name.
 *  - A call that reads image content first prepares the images again where
 *    the settings changed; that preparation can fail with OutOfMemory,
 *    ShaderConstant (rebuilding the kernels for a new "half" setting) or a
 *    GPU error.
 *  - Calls on one handle come from one thread at a time; tvk_cancel may come
 *    from another thread. Handles share nothing and may live on different
 *    threads.
 */
#ifndef TARVIK_H
#define TARVIK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TVK_BUILDING)
#define TVK_API __attribute__((visibility("default")))
#else
#define TVK_API
#endif

typedef struct tvk_engine tvk_engine;

/* ---- Lifecycle and diagnostics ------------------------------------------- */

/* Creates an engine on a device of the WebGPU library found at `lib`: a path
 * ending in "libwgpu_native.so" is used as is, a NULL or empty text means that
 * name through the system's library search (LD_LIBRARY_PATH, then the folder
 * that holds libtarvik.so, where the build and the install place the
 * adapter, then the system's folders), any other text is a directory
 * that holds "libwgpu_native.so". Returns NULL on failure; tvk_create_error
 * then says why ("GPU init failed: NoAdapter", "engine init failed: ..."). */
TVK_API tvk_engine* tvk_create(const char* lib);

/* Copies up to `cap` bytes of the last tvk_create failure text (empty after a
 * successful tvk_create) and returns the number copied. Does not empty it. */
TVK_API size_t tvk_create_error(char* buf, size_t cap);

/* Destroys the engine and everything it owns. NULL does nothing. */
TVK_API void tvk_destroy(tvk_engine* e);

/* The library version "MAJOR.MINOR.PATCH", the project version of the build
 * (static, zero-terminated). */
TVK_API const char* tvk_version(void);

/* Writes the byte sizes of the result records: shift-map result (88),
 * roto-scale result (96), gradient result (616) and a reserved 0. */
TVK_API void tvk_result_sizes(uint32_t out[4]);

/* Copies up to `cap` bytes of the adapter description, e.g.
 * "llvmpipe (LLVM 15.0.6, 256 bits) (Mesa ..., backend 6)"; returns the
 * number copied. */
TVK_API size_t tvk_adapter(tvk_engine* e, char* buf, size_t cap);

/* Hands out the pending error text (up to `cap` bytes; the text is emptied
 * even when it did not fit) and returns the number of bytes copied. When a
 * dispatch was refused for its size, " (<pipeline>: X×Y×Z workgroups, limit
 * 65535 per dimension)" is appended. With no text pending it hands out, once,
 * the first device error reported since the last one was handed out. */
TVK_API size_t tvk_error(tvk_engine* e, char* buf, size_t cap);

/* Checks that WGSL text and an entry point build a compute pipeline; the
 * engine keeps nothing of the build but a 16-byte note that the pair passed,
 * so that checking it again builds nothing. Returns 0 on success, else the length
 * (at least 1) of the failure message copied into `msg` (up to `cap` bytes).
 * Leaves the engine's error text alone; the failure is also logged on
 * standard error as "error: pipeline <entry>: ...". */
TVK_API int32_t tvk_compile_wgsl(tvk_engine* e, const char* wgsl, size_t wgsl_len, const char* entry,
                                 size_t entry_len, char* msg, size_t cap);

/* Asks a running search or climb on this handle to stop at its next check;
 * may be called from another thread. */
TVK_API void tvk_cancel(tvk_engine* e);

/* ---- Events ------------------------------------------------------------------ */

/* Moves as many whole event lines (JSON objects, each ending with a line
 * feed) as fit into `buf` and returns their byte count; 0 when none is queued
 * or the first line is longer than `cap` (it then stays queued). */
TVK_API size_t tvk_events(tvk_engine* e, char* buf, size_t cap);

/* ---- Registration state -------------------------------------------------- */

/* Copies the pose (nine doubles) out / sets it unchanged. */
TVK_API void tvk_get_pose(tvk_engine* e, double out[9]);
TVK_API void tvk_set_pose(tvk_engine* e, const double h[9]);

/* Copies up to `cap` control values (x, y per control point, row-major) of
 * the g x g FFD lattice and returns 2*g*g. */
TVK_API size_t tvk_get_ffd(tvk_engine* e, float* out, size_t cap);

/* Sets the lattice's control values; `count` must be 2*g*g, else -1 with
 * "set_ffd: BadControlPoints". The lattice's size and switches stay. */
TVK_API int32_t tvk_set_ffd(tvk_engine* e, const float* values, size_t count);

/* Writes (width, height) of a side's image, or (0, 0) for an empty side or a
 * side above 1. */
TVK_API void tvk_image_size(tvk_engine* e, uint32_t side, uint32_t out[2]);

/* ---- Settings ---------------------------------------------------------------- */

/* Applies a JSON object of `len` bytes (no terminating zero needed) whose
 * member names are setting names; only the members present change, in the
 * order they stand. Returns 0, or -1 with "configure: <Error>": SyntaxError,
 * UnexpectedEndOfInput (also for empty text), DuplicateField or OutOfMemory
 * (nothing applied); ExpectedObject; UnknownSetting; UnexpectedToken,
 * InvalidNumber, InvalidEnumTag, Overflow or InvalidCharacter (a value that
 * does not convert). Members before the failing one stay applied, and
 * everything derived from the settings (score options, lattice size and
 * switches, the working texels' width) follows the settings in force after
 * the call, whether it failed or not. */
TVK_API int32_t tvk_configure(tvk_engine* e, const char* json, size_t len);

/* Writes the settings as one compact JSON object (97 members; 1453 bytes with
 * the defaults), copying its first min(length, cap) bytes into `buf` without
 * a terminating zero, and returns the full length (cap 0 asks for it). A
 * non-finite number is written as the string "nan", "-nan", "inf" or "-inf".
 * Returns 0 when memory runs out. */
TVK_API size_t tvk_settings(tvk_engine* e, char* buf, size_t cap);

/* ---- Images ------------------------------------------------------------------ */

/* Sets a side from w*h gray values (f32, row-major, any range), copied during
 * the call, and prepares its working image. tvk_set_image applies no
 * preparation filters (CLAHE, band-pass, inversion) to the side and keeps
 * the values as they are; tvk_set_image_gray applies them when `preprocess`
 * is not 0. The filters work on [0, 1] and clamp to it, so with `preprocess`
 * an image in another range is first mapped linearly into [0, 1]: its
 * values inside robust fences (the 1st and 99th percentiles, each moved out
 * by three times the range between them) are found, and the smallest and
 * largest of them become 0 and 1 (8-bit values holding 0 and 255 are
 * divided by 255). Values beyond the fences map beyond [0, 1] and are
 * clamped by the filters, so a few extreme pixels do not squash the image.
 * An image whose values inside the fences lie in [0, 1], or are all one
 * value, is taken as it is. The working image (tvk_work_image) is the
 * mapped image, filtered. Fails with
 * "<op>: BadImage" for a side above 1, a width or height below 8, a null
 * pointer, a pixel that is NaN or infinite, or an image too large for the
 * device, and with OutOfMemory when the mapping's copy of the image cannot
 * be had; the side then keeps its previous image. Preparing the image (and
 * first rebuilding both sides' texels when "half" changed) fails with
 * OutOfMemory, ShaderConstant or a GPU error; the side then holds the new
 * image, prepared again by the next call that needs it. With 16-bit working
 * texels (setting "half"), values beyond the largest 16-bit float saturate
 * at +-65504. */
TVK_API int32_t tvk_set_image(tvk_engine* e, uint32_t side, const float* data, uint32_t w, uint32_t h);
TVK_API int32_t tvk_set_image_gray(tvk_engine* e, uint32_t side, const float* data, uint32_t w, uint32_t h,
                                   uint32_t preprocess);

/* Sets a side from w*h RGBA8 pixels (4 bytes each: red, green, blue, alpha;
 * alpha ignored), converted to gray (0.299 r + 0.587 g + 0.114 b, channels
 * in [0, 1]); the preparation filters apply to it. Errors as above. */
TVK_API int32_t tvk_set_image_rgba(tvk_engine* e, uint32_t side, const uint8_t* data, uint32_t w, uint32_t h);

/* Copies a side's prepared working image (w*h f32; 16-bit precision when the
 * engine runs with 16-bit texels) into `out`, which holds `len` values. The
 * texels are rebuilt and sides prepared again first when the settings ask
 * for it. Fails with "work_image: NoImage" for a side above 1 or an empty
 * side, "work_image: BufferTooSmall" when len < w*h or out is NULL, and with
 * OutOfMemory, ShaderConstant or a GPU error of that preparation or of the
 * read-back. */
TVK_API int32_t tvk_work_image(tvk_engine* e, uint32_t side, float* out, size_t len);

/* Exchanges the two sides (images, working images, score features and
 * detection results) without copying; also when a side is empty. Forgets the
 * last match. Cannot fail. */
TVK_API void tvk_swap(tvk_engine* e);

/* ---- Scores and gradients --------------------------------------------------- */
/* Every call below checks that both images are present ("<op>: NoImages"),
 * prepares the sides again where the settings changed, scores with the
 * settings' metric, score family, exact and symmetric switches, edge weights
 * and FFD lattice, and writes its outputs only on success. A null output
 * pointer, or a null pose, fails with "<op>: BufferTooSmall". Besides, each
 * fails with OutOfMemory, ShaderConstant (preparation) or a GPU error. */

/* Scores the pose H: out[0] the score, out[1] its forward part (the moving
 * image sampled on the fixed grid), out[2] the inverse part (the fixed image
 * sampled on the moving grid under the inverse pose) when the symmetric
 * setting is on, else NaN; with the symmetric setting out[0] is the mean of
 * both parts. A score is n times a per-sample measure and needs at least 12
 * weighted samples; an undefined part is 0. A pose scored again with the
 * same settings, images and lattice is answered without GPU work. */
TVK_API int32_t tvk_score(tvk_engine* e, const double H[9], double out[3]);

/* The score's gradient at a pose (616 bytes): the tangent coordinates are
 * those of the pose group (translation x, y, rotation, scale, stretch,
 * shear, and for the homography group projective x, y), in normalised units
 * of the fixed image (its outer pixel edges at -1 and +1), applied on the
 * fixed-image side. */
typedef struct tvk_grad_result {
  double score;      /* the score at the pose (symmetric mean with the symmetric setting) */
  double fwd;        /* 0 */
  double inv;        /* 0 */
  double n;          /* sum of pair weights of the forward direction */
  double grad[8];    /* entries from nk on are 0 */
  double hess[64];   /* Gauss-Newton matrix, nk x nk row-major in the first nk*nk entries */
  uint32_t has_hess; /* 1 when the matrix was asked for and produced */
  uint32_t nk;       /* tangent coordinates: 6 (affine) or 8 (homography) */
} tvk_grad_result;

/* Fills *out with the score and its gradient at H over the tangent
 * coordinates of the group setting; with hess != 0 also the Gauss-Newton
 * matrix (not for the e4 metric, which has none: has_hess is then 0).
 * Fails with "gradient: NotFinite", *out untouched, for a pose whose
 * gradient cannot be finite: an entry NaN, infinite or beyond the f32 range,
 * or with the "symmetric" setting a pose without an inverse (singular) or
 * whose inverse is beyond the f32 range; also NoImages, BufferTooSmall (null
 * H or out) and the GPU errors. */
TVK_API int32_t tvk_gradient(tvk_engine* e, const double H[9], uint32_t hess, tvk_grad_result* out);

/* The score at H and its derivative by every control value of the FFD
 * lattice: grad receives 2*g*g values (x then y per control point,
 * row-major; g as tvk_get_ffd reports), len must be at least that
 * ("ffd_gradient: BufferTooSmall"). With the lattice off the gradient and
 * the score are 0. */
TVK_API int32_t tvk_ffd_gradient(tvk_engine* e, const double H[9], double* score, double* grad, size_t len);

/* The 45 moment sums of the forward direction at H (f64): n, the moving and
 * the fixed features' weighted sums, their cross products a_i b_j (i major),
 * and the upper triangles of a_i a_j and b_i b_j (row by row). */
TVK_API int32_t tvk_moments(tvk_engine* e, const double H[9], double out[45]);

/* A timing aid: `iters` moment passes of max(n_poses, 1) poses near the
 * engine's pose (small rotations and 3-pixel shifts of it) and one wait at
 * the end; the host measures the call. */
TVK_API int32_t tvk_bench_moments(tvk_engine* e, uint32_t n_poses, uint32_t iters);

/* Process-wide tuning of the per-pose passes: reference pixels per thread
 * (default 1024) and least workgroups per batch (64) of the moment pass,
 * pixels per thread (16) and workgroup budget (256) of the gradient pass.
 * 0 leaves a value unchanged. Change them only while no other call runs. */
TVK_API void tvk_tune_parts(uint32_t px_per_thread, uint32_t fill_wg, uint32_t tg_px, uint32_t tg_cap);

/* A per-tile map of the global SMI score over a G x G tiling of each image
 * (G = grid clamped to [2, 16]), unweighted: dest receives, per tile of the
 * fixed image, the score of the moving image sampled there under H^-1; src,
 * per tile of the moving image, the score of the fixed image sampled there
 * under H; both row-major, G*G values (len must be at least that, else
 * "tile_heat: BufferTooSmall"). A tile with fewer than min_n valid pixels is
 * 0. *out = the mean of both maps. */
TVK_API int32_t tvk_tile_heat(tvk_engine* e, const double H[9], uint32_t grid, uint32_t min_n, double* out,
                              float* dest, float* src, size_t len);

/* ---- Score maps ------------------------------------------------------------- */

/* The result of a shift map (88 bytes). A map is stored row-major with the
 * zero lag at index 0; cell (x, y) holds the lag x (x - n when x > n/2) and
 * y (y - n_y when y > n_y/2) in grid cells, each cell spanning
 * canvas_w/cw x canvas_h/ch canvas pixels. */
typedef struct tvk_shift_result {
  uint32_t n;          /* grid width */
  uint32_t cw;         /* cells across the canvas */
  uint32_t ch;         /* cells down the canvas */
  uint32_t canvas_w;   /* canvas size in pixels */
  uint32_t canvas_h;
  int32_t ox;          /* canvas origin in 0-based fixed-image pixels */
  int32_t oy;
  uint32_t peak_index; /* flat index of the peak cell, 0 when there is none */
  double dx;           /* peak lag in canvas pixels */
  double dy;
  double peak;         /* score at the peak (-3.4e38 when there is none) */
  double zero;         /* score at the zero lag */
  double corr_area_px; /* the pair's feature correlation area, pixels^2 */
  uint32_t exact;      /* 1 for the exact (whitened) score */
  uint32_t calibrated; /* 1 when calibrated scores were computed */
  uint32_t n_y;        /* grid height */
  uint32_t _pad;
} tvk_shift_result;

/* The result of a roto-scale map (96 bytes). The map is n x n, row-major:
 * column x the angle lag, row y the log-radius lag, both wrapped above n/2;
 * index 0 is the given pose. A lag of c columns and k rows is the rotation
 * -2 pi c / n_th and the scale exp(-k dlam) applied to the moving image. */
typedef struct tvk_rs_result {
  uint32_t n;          /* grid side */
  uint32_t n_th;       /* angle columns (= n) */
  uint32_t n_lam;      /* log-radius rows sampled */
  uint32_t peak_index; /* flat index of the peak, 0 when there is none */
  double dlam;         /* log-radius step per row */
  double r0;           /* inner and outer radius used, canvas pixels */
  double r1;
  double cx;           /* centre, 1-based fixed-image pixels */
  double cy;
  double peak;         /* score at the peak */
  double zero;         /* score at index 0 (the given pose) */
  double dth;          /* rotation of the peak, radians */
  double dsg;          /* log-scale of the peak */
  uint32_t symmetric;  /* 1 when the symmetric map was built */
  uint32_t calibrated; /* 1 when calibrated scores were computed */
} tvk_rs_result;

/* The score of every shift of the moving image under pose H (nine doubles)
 * on a grid, by FFT correlation, with options from the call: the settings'
 * metric family and edge weighting, no min_overlap (a cell scores 0 below 12
 * weighted samples, and uncalibrated below 8 % of the zero lag's overlap),
 * grid side at most `cap` (0 means 1024), flags bit 0 the exact score, bit 1
 * the calibrated score (with bit 0 only; other bits ignored). Writes *out and,
 * when `map` is not NULL, the n*n_y scores into map, which holds `map_len`
 * floats. Returns 0 or -1 with "shift_map: <Error>": NoImages,
 * MapTooSmall (map_len < n*n_y), BufferTooSmall (H or out NULL),
 * OutOfMemory (also when the canvas of an extreme pose exceeds the device's
 * buffer size), FftTooLong, NotFactorizable, PipelineFailed, DeviceLost,
 * ReadFailed, DispatchTooLarge. Pose and lattice stay unchanged. */
TVK_API int32_t tvk_shift_map(tvk_engine* e, const double H[9], uint32_t flags, uint32_t cap, tvk_shift_result* out,
                              float* map, size_t map_len);

/* The same with every option from the settings (metric, exact, calibrated,
 * min_overlap, map_res; map_res 0 selects the automatic grid: cells of a
 * power-of-two pixel block, sides 128, 256 or 512). With the metric ncc it
 * is the normalised cross-correlation map of the overlay canvas. Errors as
 * tvk_shift_map, under "shift_map". */
TVK_API int32_t tvk_shift_map_set(tvk_engine* e, const double H[9], tvk_shift_result* out, float* map,
                                  size_t map_len);

/* The score of every rotation and scale of the moving image under pose H
 * about the centre c (two doubles, 1-based fixed-image pixels; NULL: the
 * centroid of the moving image's corners under H), by FFT correlation on
 * log-polar grids, with options from the settings (metric, exact,
 * calibrated, map_res, rs_smin and rs_smax: the scale window outside which
 * cells score 0). symmetric != 0 averages with the map of the inverse frame.
 * Writes *out and, for each buffer that is not NULL, n*n floats: `map` the
 * finished map, `fwd` the forward map, `inv` the inverse-frame map (written
 * only when symmetric). The grid side n is at most 512 when map_res is 0 and
 * at most min(max(map_res, 32), 2048) otherwise, so each buffer must hold
 * that many squared floats: 512*512 with the automatic grid, never more than
 * 2048*2048. Returns 0 or -1 with "rs_map: <Error>": NoImages,
 * BufferTooSmall (H or out NULL), GridMismatch, OutOfMemory, FftTooLong,
 * NotFactorizable, PipelineFailed, DeviceLost, ReadFailed,
 * DispatchTooLarge. Pose and lattice stay unchanged. */
TVK_API int32_t tvk_rs_map(tvk_engine* e, const double H[9], const double c[2], uint32_t symmetric,
                           tvk_rs_result* out, float* map, float* fwd, float* inv);

/* Copies the four score feature planes of a side (4*w*h floats,
 * plane-major, each row-major) into `out`, which holds `len` floats. Fails
 * with "features: NoImage" for a side above 1 or an empty side, NoImages
 * when the other side is empty, BufferTooSmall when len < 4*w*h or out is
 * NULL, OutOfMemory, ShaderConstant (preparation) or a GPU error. */
TVK_API int32_t tvk_features(tvk_engine* e, uint32_t side, float* out, size_t len);

/* ---- Features: detection, matching and read-outs ----------------------------- */

/* Keypoint slots and pyramid levels of both sides after tvk_detect. */
typedef struct tvk_detect_result {
  uint32_t n1;      /* keypoint slots of side 0 (extra orientations included) */
  uint32_t n2;      /* keypoint slots of side 1 */
  uint32_t levels1; /* pyramid levels of side 0 */
  uint32_t levels2; /* pyramid levels of side 1 */
} tvk_detect_result;

/* The result of tvk_match (104 bytes). */
typedef struct tvk_match_result {
  double H[9];       /* the fitted transform, moving to fixed (also the new pose) */
  uint32_t ninl;     /* final inliers */
  uint32_t n_corr;   /* pooled correspondences of the last pooled fit (at most 65536) */
  uint32_t ninl_aff; /* POS-GIFT: one-to-one inliers of the pooled affine fit (0 for GLS-MIFT) */
  uint32_t pos_n;    /* POS-GIFT: guided matches */
  uint32_t pos_inl;  /* POS-GIFT: points of the guided final refit */
  uint32_t has_rot;  /* 1 when a rotation search ran and rot_deg is valid */
  double rot_deg;    /* the winning rotation in degrees, else 0 */
} tvk_match_result;

/* Detects keypoints on both images with the configured detector (setting
 * "detector") and replaces the engine's keypoints; forgets the last match.
 * Each image is detected with its values clamped to fences three times the
 * range of its 1st to 99th percentiles beyond them, so that a few hot
 * pixels do not set the contrast; an image with no value beyond them is
 * detected as it is.
 * Fills *out (when not NULL) and returns 0, or -1 with "detect: <Error>":
 * NoImages; with "gls_mift", refused before any work (the last detection
 * stays): BadSetting for a descriptor structure the kernels cannot be built
 * for ("n_sigma" or "n_angle" below 2; "n_r" 0 acts as 1) or a "radius"
 * that is not finite and positive or whose sampling disk cannot work on a
 * working image (its outer radius, radius * (1 + 1/n_r^2) pixels, below 1,
 * where every ring falls on the keypoint's own pixel, beyond twice the
 * image's diagonal, a side below 16 counting as 16, or beyond 32767),
 * InvalidNumber for a NaN "tau" or "min_contrast", or a NaN "nt"
 * with "auto_nt" off; OutOfMemory (also for a descriptor structure too
 * large for the device), ShaderConstant or a GPU error. After any other
 * failure no keypoints are held. A side whose image
 * was not set or prepared again since the last successful detection, with
 * the same detector and detection settings, keeps that detection's
 * keypoints and descriptors instead of being detected again; the result is
 * the same. POS-GIFT (the default) describes pyramid levels whose shorter side
 * exceeds twice its outer ring radius plus 4 (124 pixels by default), so a
 * smaller image yields no keypoints; with "pg_search" it also detects the
 * fixed image turned by half a direction step. Logs "detect POS-GIFT with
 * rotation search" (or "upright") and "kps <n1>/<n2>  levels <l1>/<l2>"
 * (POS-GIFT) or "kps <n1>/<n2>  threshold <t1> / <t2>" (GLS-MIFT). */
TVK_API int32_t tvk_detect(tvk_engine* e, tvk_detect_result* out);

/* Copies the first min(count, cap_points) keypoints of a side as four floats
 * each (x, y in 1-based full-resolution pixels, score, pyramid scale) and
 * returns the side's keypoint count (also with cap_points 0 or a NULL out, which
 * write nothing). -1 with "keypoints: BadSide" for a side above 1, or with
 * OutOfMemory or a GPU error of the read-back. */
TVK_API int32_t tvk_keypoints(tvk_engine* e, uint32_t side, float* out, size_t cap_points);

/* Copies the frames of the first min(count, cap_points) keypoints of a side
 * as two floats each (angle in radians of the descriptor's start sector,
 * measured from +x towards +y in image rows; radius in full-resolution
 * pixels of the disk described, with the ring step of the detection) and
 * returns the count, the one tvk_keypoints reports (after a POS-GIFT match
 * on the fixed side: that of the frame the match used). -1 with
 * "keypoint_frames: <Error>": BadSide, DetectFirst (the POS-GIFT detection
 * kept no orientations for the side), OutOfMemory or a GPU error. */
TVK_API int32_t tvk_keypoint_frames(tvk_engine* e, uint32_t side, float* out, size_t cap_points);

/* Copies the first min(side-0 count, cap) entries of the match table (per
 * side-0 keypoint the matched side-1 keypoint, 0xFFFFFFFF for none) and
 * returns their number; 0 while no match is held (after a detection, a new
 * image or a failed match). -1 with "matches: <Error>": OutOfMemory or a GPU
 * error of the read-back. */
TVK_API int32_t tvk_matches(tvk_engine* e, uint32_t* out, size_t cap);

/* Matches the keypoints of the last detection and fits the transform
 * robustly (settings "match_method", "group", "mutual", "per_octave"); the
 * transform becomes the pose. Fills *out (when not NULL) and returns 0, or
 * -1 with "match: <Error>" leaving the pose as it was: NoImages,
 * DetectFirst (no keypoints on a side, keypoints of the other detector, or
 * images set again since the detection), PosGiftRotationChangedSinceDetect
 * or PosGiftStructureChangedSinceDetect (a POS-GIFT setting of the rotation
 * mode or of the descriptor structure changed since the detection: detect
 * again, or restore the setting; the ring step "pg_p1" is not read by
 * matching and may change), NoModel (no
 * correspondence supports a transform: too few matches, no sample gave a
 * model, or the fit's inliers land on no more distinct fixed-image points
 * than determine it, 3 for an affine map and 4 for a homography, points
 * closer than the inlier radius counting as one: a model always fits its
 * own minimal sample), InvalidNumber (GLS-MIFT: "radius", "inlier_px", "scale_lo" or
 * "scale_hi" is NaN), OutOfMemory or a GPU error. A fit is a map that the
 * sample consensus could draw: least-squares refits that mirror or leave
 * the "scale_lo".."scale_hi" range are not taken. POS-GIFT always fits an
 * affine map to its pooled matches, searches the rotation with
 * "pg_search", and ends with a guided re-matching whose homography (affine
 * with "group" "affine") becomes the pose when more matches confirm it
 * than determine it (five for a homography, four for an affine map), its
 * denominator keeps one sign over the moving image and it maps the moving
 * image's corners within max(min(w, h)/20, 20) pixels (w x h the fixed
 * image) of the pooled fit. Logs "match
 * <method> <per-octave|global>  corr <n>  inliers <n>" or "match POS-GIFT[
 * rotation <deg>°]  pooled <n>  affine inliers <n>[  POS <n> → <n>
 * inliers]". */
TVK_API int32_t tvk_match(tvk_engine* e, tvk_match_result* out);

/* Writes, for the first min(side-0 count, cap) keypoints of the last match,
 * the dot product of the keypoint's descriptor with its partner's (at most
 * about 1; -1e9 without a partner) and returns their number; 0 without a
 * match. -1 with "match_scores: <Error>": OutOfMemory or a GPU error of the
 * read-back. */
TVK_API int32_t tvk_match_scores(tvk_engine* e, float* out, size_t cap);

/* POS-GIFT read-outs. tvk_pg_descriptors copies a side's descriptors
 * (count * descriptor length floats, slot after slot; unit length or all 0,
 * the padding past the described elements 0) and returns the side's
 * keypoint count; tvk_pg_maps copies a side's full-resolution amplitude-sum
 * maps (one w x h plane per orientation) and returns 0. Both need a POS-GIFT
 * detection ("<op>: DetectFirst" without one, or for a side above 1) and
 * fail with "<op>: BufferTooSmall" when len is short or out is NULL, writing
 * nothing, and with OutOfMemory or a GPU error of the read-back.
 * tvk_pg_info writes {orientations, directions, rings, descriptor length,
 * ring step} of the detector's structure; it needs only that a POS-GIFT
 * detector was ever created (DetectFirst before). */
TVK_API int32_t tvk_pg_descriptors(tvk_engine* e, uint32_t side, float* out, size_t len);
TVK_API int32_t tvk_pg_maps(tvk_engine* e, uint32_t side, float* out, size_t len);
TVK_API int32_t tvk_pg_info(tvk_engine* e, double out[5]);

/* ---- Registration drivers -------------------------------------------------- */

/* The result of a refinement climb (88 bytes). */
typedef struct tvk_climb_result {
  double H[9];         /* final pose, row-major, moving to fixed (also the engine's pose) */
  double score;        /* score of the final pose (symmetric mean with "symmetric"); 0
                          when no pose reached had a defined score */
  uint32_t iterations; /* climb iterations finished (at most "g_iters") */
  uint32_t moved;      /* 1 when the climb took a step and ended above the start score */
} tvk_climb_result;

/* Refines the pose (and, with "ffd" on, the lattice's control points) by the
 * GPU climb from the current pose: each iteration optionally hops to the
 * shift map's peak ("hop") and to the roto-scale map's peak ("hop_fm"),
 * takes Gauss-Newton steps at the factors 0.5 to 8 (the metric e4: gradient
 * line searches over the ladder "g_a0", "g_decay", "g_steps"), and with the
 * lattice on one spline step under a bending-energy penalty
 * ("ffd_stiffness"); a step is taken only when it raises the score. The climb
 * stops after an iteration without a step (two in a row with a hop on) or
 * after "g_iters" iterations. The engine's pose and lattice are updated after
 * every batch of eight iterations, which also queues "trail" events for the
 * steps, a "pose" event and "ascent ..." log lines ("ascent <group> score
 * ...", "ascent <i>/<n> score ...", "ascent stopped ...", "ascent done
 * ..."). tvk_cancel from another thread stops the climb after its current
 * batch with a complete result (a cancel raised before the call is
 * forgotten). Fills *out and returns 0, or -1 with "climb: <Error>":
 * BufferTooSmall (out is NULL), NoImages, OutOfMemory, ShaderConstant
 * (preparation) or a GPU error; the engine then keeps the pose and lattice
 * of the last completed batch. */
TVK_API int32_t tvk_climb(tvk_engine* e, tvk_climb_result* out);

/* Registers the pair end to end without a global search: tvk_detect (the
 * configured detector on both images), tvk_match (matching and the robust
 * fit, which sets the pose), then tvk_climb from that pose; the detection's
 * and the match's records are dropped and only the climb's record is
 * copied to *out, on success only. The events of the three stages are queued
 * in that order. A cancel raised before the call is forgotten; one raised
 * at any time during it, also while detecting or matching, stops the climb
 * after its first batch, and the call returns 0 with a complete record.
 * Returns 0, or -1 with "auto: <Error>" for a failure of any stage:
 * BufferTooSmall (out is NULL; nothing runs), NoImages, BadSetting and
 * InvalidNumber (as tvk_detect), DetectFirst (no
 * keypoints on a side: the pose stays as it was), NoModel and
 * InvalidNumber (as tvk_match: the pose stays as it was), OutOfMemory,
 * ShaderConstant or a GPU error. What earlier stages changed stays: the
 * keypoints, the pose the match set, the pose and lattice of the climb's
 * completed batches. */
TVK_API int32_t tvk_auto(tvk_engine* e, tvk_climb_result* out);

/* ---- Global search ------------------------------------------------------------ */

/* The result of tvk_search (104 bytes). */
typedef struct tvk_search_result {
  double H[9];       /* the engine's pose after the search */
  double score;      /* sweep: the best climbed finalist's score (the start score
                        without peaks); cloud: the best member's score */
  double prev;       /* the score of the pose the engine held before the search */
  uint32_t improved; /* 1 when the search changed the pose, else 0 */
  uint32_t count_a;  /* sweep: peaks kept after suppression; cloud: evaluations */
  uint32_t count_b;  /* sweep: finalists climbed; cloud: seeds */
  uint32_t pad;      /* 0 */
} tvk_search_result;

/* Searches the pose from scratch and fills *out. With "search_mode" "sweep"
 * (the default) every rotation, scale ("sw_*" settings: "sw_nth" angles over
 * +-"sw_rot" degrees or "sw_rot_lo".."sw_rot_hi", "sw_ns" scales from
 * "sw_smin" to "sw_smax", optionally "sw_shear" and "sw_aniso") about the
 * centring shift (or about the pose with "sw_rel") is scored for every shift
 * at once by FFT correlation on a "sw_grid"-cell canvas; the best "sw_k"
 * distinct peaks are screened by 4 Gauss-Newton steps, up to 2 * "sw_fin"
 * finalists climbed by 25 more, and the best finalist becomes the pose when
 * it beats the start pose. The sweep scores the pose alone: when it adopts a
 * new pose with the lattice on, the control points are reset to 0 ("spline
 * reset" in its last log line); otherwise pose and lattice stay. With
 * "cloud", "hho_*" seeded poses around the pose ("hho_rel") or the identity,
 * each with its own jittered lattice when "ffd" is on, are climbed together;
 * the best becomes the pose (and lattice) only when it beats the pose held
 * before. Appends "log", "sweep" or "swarm", and on adoption "trail" and
 * "pose" events. tvk_cancel stops the climbs at their next step; the search
 * then ends normally with the best finite result it reached (a finalist
 * whose climb never started counts with its screened pose and score; none
 * screened: the pose stays, score = prev), adopted only when it beats prev.
 * The sweep's grid (angles x scales x shears x stretches, after the
 * clamps) times its canvas's sw_grid^2 cells is at most 720 x 129 x 256^2 =
 * 6,086,983,680, a bound on its running time: every angle and scale count
 * runs on every canvas, and the candidates may number up to 92,880 on 256
 * cells, 371,520 on the default 128, 1,486,080 on 64 and 5,944,320 on 32,
 * so only shear and stretch samples can take a grid beyond it.
 * Returns 0, or -1 with "search: <Error>":
 * BufferTooSmall (null out), NoImages, SweepNeedsMomentScore (metric "ncc"
 * with the sweep), NotFinite (the sweep with a NaN or infinite bound of its
 * grid in use, "sw_rot" or "sw_rot_lo"/"sw_rot_hi", "sw_smin", "sw_smax",
 * "sw_shear_max" with "sw_shear", "sw_aniso_max" with "sw_aniso", a NaN
 * "min_overlap", or with "sw_rel" a pose entry that is not finite),
 * BadSetting (a sweep grid beyond the limit above), OutOfMemory (also an
 * image of more than 2048 x 2048 pixels' worth for the sweep's stacks) or a
 * GPU error. NotFinite, BadSetting and a sweep's OutOfMemory for the image
 * size come before any GPU work. The pose then stays unless the error came
 * after adoption. */
TVK_API int32_t tvk_search(tvk_engine* e, tvk_search_result* out);

/* ---- FFT test, benchmark and tuning ---------------------------------------- */

/* Transforms `planes` consecutive n x n planes of complex numbers in place:
 * each complex is two floats (real, imaginary), rows of n complex values,
 * row-major, n*n*planes complex values in all. The forward transform is
 * unscaled, the inverse (inverse != 0) scaled by 1/(n*n). four_step != 0
 * forces the four-step form (both factors at most 64). Lengths must have no
 * prime factor above 13 ("fft2: NotFactorizable") and fit the device
 * ("fft2: FftTooLong"; "fft2: OutOfMemory" when the planes exceed one buffer
 * binding; "fft2: BufferTooSmall" for a null data pointer, which is allowed
 * only when planes is 0 and there is nothing to read or write); a plan whose
 * kernel text or name cannot be built fails with WriteFailed or NoSpaceLeft,
 * and the transform with PipelineFailed or another GPU error. Returns 0 or
 * -1; after a failure the contents of data are undefined. */
TVK_API int32_t tvk_fft2(tvk_engine* e, float* data, uint32_t n, uint32_t planes, uint32_t inverse,
                         uint32_t four_step);

/* Benchmarks forward-plus-inverse pairs on a zeroed buffer of `planes` n x n
 * planes: one warm-up pair, then `iters` timed pairs. *out_ms receives the
 * wall time of the timed pairs in milliseconds (recording, GPU work and the
 * final wait; 0.0 when iters is 0). mode selects the path: 0 the plan as built
 * normally, 1 forced four-step, 2 batch plan (both axes), 3 batch rows only,
 * 4 batch columns only, 5 batch rows then four-step columns, 6 and above
 * four-step columns only. Returns 0, or -1 with "bench_fft2: <Error>":
 * NotFactorizable, FftTooLong, OutOfMemory (also when the planes exceed one
 * buffer binding), WriteFailed or NoSpaceLeft (as tvk_fft2), or a GPU
 * error. */
TVK_API int32_t tvk_bench_fft2(tvk_engine* e, uint32_t n, uint32_t planes, uint32_t iters, uint32_t mode,
                               double* out_ms);

/* Process-wide tuning of FFT plans built afterwards (an engine does not use a
 * plan it built under other values again): the lines-per-workgroup cap for rows and columns (0 = automatic:
 * as many lines as fill about 256 threads), and forced workgroup sizes for
 * rows and columns (0 = automatic) with radix balancing (on initially: the
 * fewest stages with the largest smallest radix; 0 takes the largest radices
 * first). A forced size too small to give every thread at most one butterfly
 * of a stage is raised to that size; a workgroup size the device rejects
 * makes the next plan build fail with PipelineFailed. */
TVK_API void tvk_fft_tune(uint32_t rows, uint32_t cols);
TVK_API void tvk_fft_tune_wg(uint32_t rows, uint32_t cols, uint32_t balanced);

/* ---- GPU profiling and counters --------------------------------------------- */

/* Switches timestamp profiling of every compute dispatch on (on != 0) or off.
 * Returns 1, or 0 when the device has no timestamp queries (profiling then
 * stays off). Profiled dispatches are counted at the engine's next wait. */
TVK_API int32_t tvk_profile(tvk_engine* e, uint32_t on);

/* Writes the GPU time per pipeline measured since the last report, largest
 * first, and empties the totals: a header line "<ms> ms <n> dispatches  total"
 * and one line "<ms> ms <n>  <pipeline name>" per pipeline (at most 512).
 * The text is cut at `cap` bytes, without a terminating zero; returns the
 * number of bytes written. */
TVK_API size_t tvk_profile_report(tvk_engine* e, char* buf, size_t cap);

/* GPU operation counters since the engine's creation or the last call. */
typedef struct tvk_counts {
  uint32_t dispatches; /* dispatches recorded or refused */
  uint32_t submits;    /* submissions, also those made by waits */
  uint32_t reads;      /* read-backs */
  uint32_t waits;      /* waits */
} tvk_counts;

/* Copies the counters out and sets them to 0. */
TVK_API void tvk_gpu_counts(tvk_engine* e, tvk_counts* out);

/* ---- Overlay and export ------------------------------------------------------ */

/* The common canvas of both images under a pose (88 bytes). One side, the
 * warped side, is resampled through the pose: the moving image under H, or
 * with `inverse` the fixed image under the inverse of H. The other, the
 * reference side, is copied unchanged; the canvas is its plane, enlarged to
 * hold the warped side too (mapped corners are clamped to twice the largest
 * image side around it). */
typedef struct tvk_canvas_info {
  int32_t ox, oy;  /* origin in the reference side's 0-based pixels (<= 0):
                      canvas pixel (x, y) shows reference pixel (x+ox, y+oy) */
  uint32_t ow, oh; /* canvas size in pixels (>= 8) */
  double Hc[9];    /* the pose (or its inverse) followed by the shift to the
                      origin: a warped-side pixel (x+1, y+1, 1) to the canvas
                      pixel in the same 1-based form; row-major */
} tvk_canvas_info;

/* Writes the canvas of pose H (inverse != 0: the fixed image is the warped
 * side) into *out. Geometry only: no GPU work, the images are not prepared.
 * Returns 0, or -1 with "canvas: NoImages" (an image missing) or
 * "canvas: BufferTooSmall" (a null H or out); *out is then untouched. */
TVK_API int32_t tvk_canvas(tvk_engine* e, const double H[9], uint32_t inverse, tvk_canvas_info* out);

/* Renders both images on the canvas of pose H and copies the two planes out,
 * ow*oh floats each, row-major, clamped to [0, 1]: `moving` receives the
 * warped side (the moving image under H; with `inverse`, the fixed image
 * under the inverse of H), `fixed` the reference side. Pixels that an image
 * does not cover are 0. When the lattice is on and not all zero, the warp
 * follows it as well (it stays on the image it was defined on). `len` is the
 * capacity of each buffer in floats. Returns 0 and writes the canvas into
 * *out, or -1 with "overlay: <Error>": NoImages, BufferTooSmall (len < ow*oh
 * or a null pointer), OutOfMemory (also for a canvas larger than one buffer
 * binding of the device), ShaderConstant (preparation) or a GPU error; *out
 * is then untouched. */
TVK_API int32_t tvk_overlay(tvk_engine* e, const double H[9], uint32_t inverse, tvk_canvas_info* out,
                            float* moving, float* fixed, size_t len);

/* Fills the dense displacement field over the fixed image: for each fixed
 * pixel (x, y), 0-based and row-major, the pair (dx, dy) = T(x, y) - (x, y),
 * where T is the moving-image position (0-based) that the pixel comes from
 * under the pose and, when the lattice is on, the lattice: a lattice on the
 * fixed image displaces the fixed pixel before the pose maps it, a lattice on
 * the moving image displaces the mapped position. A pixel without a mapped
 * position gets (0, 0). Writes exactly 2*w*h floats (w, h of the fixed image)
 * to the front of `out`, which holds `len` floats. Returns 0, or -1 with
 * "displacement: NoImages" (an image missing), "displacement: BufferTooSmall"
 * (len < 2*w*h or a null `out`) or "displacement: NotFinite" (a pose entry or
 * a control point in use is NaN or infinite, or a pose that maps no fixed
 * pixel: singular relative to its scale, without a finite inverse, or with
 * no pixel that has a mapped position); nothing is written on failure.
 * Runs on the host; the images' preparation is not touched. */
TVK_API int32_t tvk_displacement(tvk_engine* e, float* out, size_t len);

/* Builds the export bundle, a stored (uncompressed) ZIP archive of
 * "<stem>_Warp.nrrd", the displacement field of tvk_displacement as an NRRD
 * file (text header, raw little-endian float pairs), and, when the pose is
 * affine, "<stem>.tfm", the transform as an Insight transform text file
 * (affine, or with the lattice on a composite of the affine and a cubic
 * B-spline transform; a pose with perspective has no such form and is found
 * in the field file only). Returns the archive's length in bytes. The
 * archive is copied to `out` only when `out` is not NULL and `cap` holds all
 * of it: a NULL or too small buffer gets nothing copied, and the call still
 * returns the length needed (a size query). The stem is `stem_len` bytes of
 * UTF-8 without "/", "\", ".." or a NUL byte, at most 245 bytes, so that
 * each member name is a file name of at most 255 bytes.
 * Returns -1 with "export_warp: <Error>": NoImages, BadStem (a stem that
 * breaks these rules), NotFinite (a pose entry, a control point in use or a
 * transform parameter is NaN or infinite, or a pose that maps no fixed pixel,
 * as for tvk_displacement), ArchiveTooLarge (the archive would
 * not fit the 32-bit ZIP fields), OutOfMemory or WriteFailed. */
TVK_API int64_t tvk_export_warp(tvk_engine* e, const char* stem, size_t stem_len, uint8_t* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
