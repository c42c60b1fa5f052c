/* How large an image the engine's device holds. The engine keeps, for each
 * image, buffers of up to 20 bytes a pixel that its kernels bind whole, so
 * an image fits when that many bytes fit in one buffer binding of the
 * device; the engine asks for its adapter's own limits. Every WebGPU device
 * binds at least 128 MiB (and holds buffers of 256 MiB), so images of up to
 * that room are read before the engine starts; for a larger one the host
 * asks the adapter of the WebGPU library that the engine loaded, through
 * the few entry points and records of WebGPU's C API that it needs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

#include "host.h"

/* ---- The records of WebGPU's C API used here (x86-64 layout) ---- */

typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUAdapterImpl* WGPUAdapter;

typedef struct {
  const char* data;
  size_t length;
} WGPUStringView;

typedef struct {
  uint64_t id;
} WGPUFuture;

typedef struct {
  const void* nextInChain;
  uint32_t featureLevel;
  uint32_t powerPreference;
  uint32_t forceFallbackAdapter;
  uint32_t backendType;
  const void* compatibleSurface;
} WGPURequestAdapterOptions;

typedef void (*WGPURequestAdapterCallback)(uint32_t status, WGPUAdapter adapter, WGPUStringView message,
                                           void* userdata1, void* userdata2);

typedef struct {
  const void* nextInChain;
  uint32_t mode;
  WGPURequestAdapterCallback callback;
  void* userdata1;
  void* userdata2;
} WGPURequestAdapterCallbackInfo;

typedef struct {
  const void* nextInChain;
  uint32_t maxTextureDimension1D, maxTextureDimension2D, maxTextureDimension3D, maxTextureArrayLayers;
  uint32_t maxBindGroups, maxBindGroupsPlusVertexBuffers, maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout, maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage, maxSamplersPerShaderStage, maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage, maxUniformBuffersPerShaderStage;
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  uint32_t minUniformBufferOffsetAlignment, minStorageBufferOffsetAlignment, maxVertexBuffers;
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes, maxVertexBufferArrayStride, maxInterStageShaderVariables;
  uint32_t maxColorAttachments, maxColorAttachmentBytesPerSample, maxComputeWorkgroupStorageSize;
  uint32_t maxComputeInvocationsPerWorkgroup, maxComputeWorkgroupSizeX, maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ, maxComputeWorkgroupsPerDimension, maxImmediateSize;
} WGPULimits;

_Static_assert(sizeof(WGPURequestAdapterOptions) == 32, "WGPURequestAdapterOptions is 32 bytes");
_Static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40, "callback-info records are 40 bytes");
_Static_assert(sizeof(WGPULimits) == 152, "WGPULimits is 152 bytes");
_Static_assert(offsetof(WGPULimits, maxStorageBufferBindingSize) == 72, "maxStorageBufferBindingSize at 72");
_Static_assert(offsetof(WGPULimits, maxBufferSize) == 96, "maxBufferSize at 96");

enum {
  CALLBACK_MODE_ALLOW_PROCESS_EVENTS = 2,
  REQUEST_ADAPTER_SUCCESS = 1,
  STATUS_SUCCESS = 1,
  POWER_PREFERENCE_HIGH_PERFORMANCE = 2, /* the engine's choice */
};

/* ---- The room ---- */

static Room room_of_bytes(uint64_t bytes, int device) {
  const uint64_t pixels = bytes / ROOM_BYTES_PER_PIXEL;
  return (Room){pixels < UINT32_MAX ? pixels : UINT32_MAX, device};
}

Room room_of_every_device(void) { return room_of_bytes(ROOM_EVERY_DEVICE_BYTES, 0); }

typedef struct {
  WGPUAdapter adapter;
  int done;
} AdapterWait;

static void adapter_came(uint32_t status, WGPUAdapter adapter, WGPUStringView message, void* wait, void* unused) {
  (void)message;
  (void)unused;
  AdapterWait* w = wait;
  if (status == REQUEST_ADAPTER_SUCCESS) w->adapter = adapter;
  w->done = 1;
}

Room room_of_device(tvk_engine* e) {
  (void)e; /* it has loaded the library, and keeps it loaded meanwhile */
  /* Where the adapter's limits cannot be read, the room every device holds. */
  Room room = room_of_bytes(ROOM_EVERY_DEVICE_BYTES, 1);
  /* The library by its name, as the engine loaded it: no other is opened. */
  void* lib = dlopen("libwgpu_native.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (lib == NULL) return room;
  WGPUInstance (*create_instance)(const void*) = (WGPUInstance(*)(const void*))dlsym(lib, "wgpuCreateInstance");
  WGPUFuture (*request_adapter)(WGPUInstance, const WGPURequestAdapterOptions*, WGPURequestAdapterCallbackInfo) =
      (WGPUFuture(*)(WGPUInstance, const WGPURequestAdapterOptions*, WGPURequestAdapterCallbackInfo))dlsym(
          lib, "wgpuInstanceRequestAdapter");
  void (*process_events)(WGPUInstance) = (void (*)(WGPUInstance))dlsym(lib, "wgpuInstanceProcessEvents");
  uint32_t (*get_limits)(WGPUAdapter, WGPULimits*) =
      (uint32_t(*)(WGPUAdapter, WGPULimits*))dlsym(lib, "wgpuAdapterGetLimits");
  void (*release_adapter)(WGPUAdapter) = (void (*)(WGPUAdapter))dlsym(lib, "wgpuAdapterRelease");
  void (*release_instance)(WGPUInstance) = (void (*)(WGPUInstance))dlsym(lib, "wgpuInstanceRelease");
  WGPUInstance instance = NULL;
  if (create_instance != NULL && request_adapter != NULL && process_events != NULL && get_limits != NULL &&
      release_adapter != NULL && release_instance != NULL && (instance = create_instance(NULL)) != NULL) {
    const WGPURequestAdapterOptions options = {.powerPreference = POWER_PREFERENCE_HIGH_PERFORMANCE};
    AdapterWait wait = {NULL, 0};
    request_adapter(
        instance, &options,
        (WGPURequestAdapterCallbackInfo){NULL, CALLBACK_MODE_ALLOW_PROCESS_EVENTS, adapter_came, &wait, NULL});
    while (!wait.done) process_events(instance);
    WGPULimits limits = {0};
    if (wait.adapter != NULL && get_limits(wait.adapter, &limits) == STATUS_SUCCESS) {
      const uint64_t binding = limits.maxStorageBufferBindingSize < limits.maxBufferSize
                                   ? limits.maxStorageBufferBindingSize
                                   : limits.maxBufferSize;
      room = room_of_bytes(binding, 1);
    }
    if (wait.adapter != NULL) release_adapter(wait.adapter);
    release_instance(instance);
  }
  dlclose(lib);
  return room;
}
