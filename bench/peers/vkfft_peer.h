/* VkFFT as a benchmark peer: one Vulkan device (the first one, the CPU driver
 * here) with a compute queue and one storage buffer, and one VkFFT plan of
 * 2-D complex single-precision planes at a time. Kept in its own file so that
 * the VkFFT header, which is large and not warning-clean, stays out of the
 * benchmark itself. */
#ifndef TVK_BENCH_VKFFT_PEER_H
#define TVK_BENCH_VKFFT_PEER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VkPeer VkPeer;

/* Opens the device with a buffer of max_bytes; NULL on failure. */
VkPeer* vkpeer_create(uint64_t max_bytes);
/* Builds the plan of b planes of n x n (every kernel compiled); 0 or -1. */
int vkpeer_plan(VkPeer* p, uint32_t n, uint32_t b);
/* Records `pairs` forward+inverse pairs into one command buffer, submits it
 * and waits; the wall time in ms. */
double vkpeer_run(VkPeer* p, uint32_t pairs);
void vkpeer_drop_plan(VkPeer* p);
void vkpeer_destroy(VkPeer* p);
/* VkFFT's version as XXYYZZ. */
int vkpeer_version(void);

#ifdef __cplusplus
}
#endif

#endif
