/*
 * Runs VkFFT's 2-D transforms on one Vulkan device for timing. vkpeer_create opens the device with
 * one storage buffer, and vkpeer_plan builds a plan over that buffer, replacing any earlier one.
 * vkpeer_run records, submits and waits on forward and inverse pairs, and vkpeer_destroy releases
 * everything. The VkPeer holds every handle, so each call works on the state the earlier ones
 * left, and a plan's n*n*b*8 bytes have to fit within the max_bytes the buffer was made with.
 */
#include "vkfft_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

// The VkFFT header as patched at configure time for the installed glslang
// (see bench/CMakeLists.txt).
#define VKFFT_BACKEND 0
#include <vkFFT.h>

// Zeroed by calloc, so any handle not yet created is null and vkpeer_destroy can release a peer
// that openDevice left half made; have_plan tells whether app holds a built plan.
struct VkPeer {
  VkInstance inst;
  VkPhysicalDevice phys;
  VkDevice dev;
  VkQueue queue;
  VkCommandPool pool;
  VkFence fence;
  VkBuffer buf;
  VkDeviceMemory mem;
  VkCommandBuffer cmd;
  uint64_t bytes;
  int have_plan;
  VkFFTApplication app;
};

static double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the first physical device only: with count 1 the enumeration may return VK_INCOMPLETE,
// which is positive and passes the < 0 test. Then it picks the first of at most 16 queue families
// with compute, and the first memory type the buffer allows that is device local. On any failure
// it returns -1, leaving what it made in p.
static int openDevice(VkPeer* p, uint64_t max_bytes) {
  VkApplicationInfo ai = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  ai.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &ai;
  if (vkCreateInstance(&ici, NULL, &p->inst) != VK_SUCCESS) return -1;
  uint32_t count = 1;
  if (vkEnumeratePhysicalDevices(p->inst, &count, &p->phys) < 0 || count == 0) return -1;
  uint32_t qn = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(p->phys, &qn, NULL);
  VkQueueFamilyProperties qf[16];
  if (qn > 16) qn = 16;
  vkGetPhysicalDeviceQueueFamilyProperties(p->phys, &qn, qf);
  uint32_t family = 0;
  while (family < qn && !(qf[family].queueFlags & VK_QUEUE_COMPUTE_BIT)) ++family;
  if (family == qn) return -1;
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (vkCreateDevice(p->phys, &dci, NULL, &p->dev) != VK_SUCCESS) return -1;
  vkGetDeviceQueue(p->dev, family, 0, &p->queue);
  VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = family;
  if (vkCreateCommandPool(p->dev, &pci, NULL, &p->pool) != VK_SUCCESS) return -1;
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(p->dev, &fci, NULL, &p->fence) != VK_SUCCESS) return -1;
  VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = max_bytes;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (vkCreateBuffer(p->dev, &bci, NULL, &p->buf) != VK_SUCCESS) return -1;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(p->dev, p->buf, &req);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(p->phys, &mp);
  uint32_t type = 0;
  while (type < mp.memoryTypeCount && !(((req.memoryTypeBits >> type) & 1) &&
                                        (mp.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)))
    ++type;
  if (type == mp.memoryTypeCount) return -1;
  VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = type;
  if (vkAllocateMemory(p->dev, &mai, NULL, &p->mem) != VK_SUCCESS) return -1;
  if (vkBindBufferMemory(p->dev, p->buf, p->mem, 0) != VK_SUCCESS) return -1;
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = p->pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  return vkAllocateCommandBuffers(p->dev, &cai, &p->cmd) == VK_SUCCESS ? 0 : -1;
}

VkPeer* vkpeer_create(uint64_t max_bytes) {
  VkPeer* p = static_cast<VkPeer*>(std::calloc(1, sizeof(VkPeer)));
  if (p == NULL) return NULL;
  if (openDevice(p, max_bytes) != 0) {
    vkpeer_destroy(p);
    return NULL;
  }
  return p;
}

int vkpeer_plan(VkPeer* p, uint32_t n, uint32_t b) {
  vkpeer_drop_plan(p);
  VkFFTConfiguration c = {};
  c.FFTdim = 2;
  c.size[0] = n;
  c.size[1] = n;
  c.numberBatches = b;
  c.physicalDevice = &p->phys;
  c.device = &p->dev;
  c.queue = &p->queue;
  c.commandPool = &p->pool;
  c.fence = &p->fence;
  // VkFFT starts glslang for the plan build and stops it again.
  c.isCompilerInitialized = 0;
  // Eight bytes per complex single-precision value, so n = 512 and b = 4 give 8 MiB; the size is
  // kept in the peer because the configuration takes its address.
  p->bytes = (uint64_t)n * n * b * 8;
  c.buffer = &p->buf;
  c.bufferSize = &p->bytes;
  p->app = VkFFTApplication{};
  VkFFTResult r = initializeVkFFT(&p->app, c);
  // On failure have_plan stays 0, so no later call deletes this plan.
  if (r != VKFFT_SUCCESS) {
    fprintf(stderr, "VkFFT plan %u x %u: error %d\n", n, b, (int)r);
    return -1;
  }
  p->have_plan = 1;
  return 0;
}

// The time covers recording, submission and the wait, not the GPU alone.
double vkpeer_run(VkPeer* p, uint32_t pairs) {
  const double t0 = nowMs();
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(p->cmd, &bi);
  VkFFTLaunchParams lp = {};
  lp.commandBuffer = &p->cmd;
  lp.buffer = &p->buf;
  VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  for (uint32_t i = 0; i < pairs; ++i)
    for (int dir = -1; dir <= 1; dir += 2) {
      // Direction -1 then 1 runs a forward then an inverse transform in place on the same buffer;
      // the barrier makes each transform's writes visible to the next one's reads.
      VkFFTAppend(&p->app, dir, &lp);
      vkCmdPipelineBarrier(p->cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                           &mb, 0, NULL, 0, NULL);
    }
  vkEndCommandBuffer(p->cmd);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &p->cmd;
  vkQueueSubmit(p->queue, 1, &si, p->fence);
  vkWaitForFences(p->dev, 1, &p->fence, VK_TRUE, UINT64_MAX);
  // The fence and the command buffer are reset for the next run; the pool was created to allow
  // resetting single command buffers.
  vkResetFences(p->dev, 1, &p->fence);
  vkResetCommandBuffer(p->cmd, 0);
  return nowMs() - t0;
}

void vkpeer_drop_plan(VkPeer* p) {
  // Does nothing without a plan, so it may be called repeatedly.
  if (!p->have_plan) return;
  deleteVkFFT(&p->app);
  p->have_plan = 0;
}

void vkpeer_destroy(VkPeer* p) {
  if (p == NULL) return;
  // Every device object is made after the device, so a null device means only the instance may
  // exist; the wait lets pending work finish before the objects go.
  if (p->dev != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(p->dev);
    vkpeer_drop_plan(p);
    if (p->cmd != VK_NULL_HANDLE) vkFreeCommandBuffers(p->dev, p->pool, 1, &p->cmd);
    vkDestroyBuffer(p->dev, p->buf, NULL);
    vkFreeMemory(p->dev, p->mem, NULL);
    vkDestroyFence(p->dev, p->fence, NULL);
    vkDestroyCommandPool(p->dev, p->pool, NULL);
    vkDestroyDevice(p->dev, NULL);
  }
  if (p->inst != VK_NULL_HANDLE) vkDestroyInstance(p->inst, NULL);
  std::free(p);
}

int vkpeer_version(void) { return VkFFTGetVersion(); }
