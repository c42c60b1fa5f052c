// Declarations of the WebGPU C API (the webgpu.h revision with string views
// and callback-info records), written by hand for the records, constants and
// entry points this library uses. Sizes and offsets are those of x86-64 and
// are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A 32-bit boolean where zero is false and anything else true, so results such as DevicePoll's are
// compared with zero, not with true.
typedef uint32_t WGPUBool;
// Bit masks are 64 bits wide and combined with |; for example kReadbackUsage is MapRead | CopyDst
// = 0x1 | 0x8 = 0x9.
typedef uint64_t WGPUFlags;
typedef WGPUFlags WGPUBufferUsage;
typedef WGPUFlags WGPUMapMode;
// DevicePoll takes an optional pointer to one of these; every call shown passes null.
typedef uint64_t WGPUSubmissionIndex;

// Each handle points to its own incomplete struct, so handles of different kinds cannot stand in
// for one another without a cast, and none can be dereferenced here.
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUTextureViewImpl* WGPUTextureView;
typedef struct WGPUSurfaceImpl* WGPUSurface;

// Enumerations are 32-bit in the C API.
typedef uint32_t WGPUSType;
typedef uint32_t WGPUCallbackMode;
typedef uint32_t WGPURequestAdapterStatus;
typedef uint32_t WGPURequestDeviceStatus;
typedef uint32_t WGPUDeviceLostReason;
// The device error handler compares this with WGPUErrorType_OutOfMemory to choose between
// OutOfMemory and PipelineFailed.
typedef uint32_t WGPUErrorType;
typedef uint32_t WGPUMapAsyncStatus;
typedef uint32_t WGPUQueueWorkDoneStatus;
typedef uint32_t WGPUWaitStatus;
typedef uint32_t WGPUStatus;
typedef uint32_t WGPUQueryType;
typedef uint32_t WGPUBackendType;
typedef uint32_t WGPUAdapterType;
typedef uint32_t WGPUFeatureLevel;
typedef uint32_t WGPUPowerPreference;
typedef uint32_t WGPUFeatureName;

// The whole-size marker is all ones; launch sends it for a bind size of 0, binding from the offset
// to the buffer's end.
#define WGPU_WHOLE_SIZE UINT64_MAX
// A string view length of all ones means the text is zero-terminated, and svSlice then measures
// it.
#define WGPU_STRLEN SIZE_MAX
// The all-ones 32-bit query index, which in the C API marks a timestamp write that is not made.
#define WGPU_QUERY_SET_INDEX_UNDEFINED UINT32_MAX

// These numbers are passed to and compared with values from the loaded library, so each must equal
// the library's numbering for the same name. Names from several enumerations share this one
// anonymous enum of 32-bit values.
enum : uint32_t {
  WGPUSType_ShaderSourceWGSL = 2,
  WGPUCallbackMode_WaitAnyOnly = 1,
  // Callbacks registered with this mode run only while InstanceProcessEvents is being called,
  // which is why the wait processes events in its loop.
  WGPUCallbackMode_AllowProcessEvents = 2,
  WGPUCallbackMode_AllowSpontaneous = 3,
  WGPURequestAdapterStatus_Success = 1,
  WGPURequestAdapterStatus_Unavailable = 3,
  WGPURequestDeviceStatus_Success = 1,
  WGPURequestDeviceStatus_Error = 3,
  WGPUDeviceLostReason_Destroyed = 2,
  WGPUDeviceLostReason_CallbackCancelled = 3,
  WGPUErrorType_OutOfMemory = 3,
  WGPUMapAsyncStatus_Success = 1,
  WGPUWaitStatus_Success = 1,
  WGPUWaitStatus_TimedOut = 2,
  WGPUStatus_Success = 1,
  // Query sets of this type record GPU timestamps, each resolved as an 8-byte value.
  WGPUQueryType_Timestamp = 2,
  WGPUBackendType_Null = 1,
  WGPUBackendType_Vulkan = 6,
  WGPUPowerPreference_HighPerformance = 2,
  // Feature numbers of the C API (the platform adapter translates them for
  // implementations that number them differently).
  WGPUFeatureName_TimestampQuery = 9,
  WGPUFeatureName_ShaderF16 = 11,
};

// Usage bits and map modes are 64-bit flags; kStorageUsage combines Storage, Indirect, CopyDst and
// CopySrc as 0x80 | 0x100 | 0x8 | 0x4 = 0x18C.
enum : uint64_t {
  WGPUBufferUsage_MapRead = 0x1,
  WGPUBufferUsage_CopySrc = 0x4,
  WGPUBufferUsage_CopyDst = 0x8,
  WGPUBufferUsage_Uniform = 0x40,
  WGPUBufferUsage_Storage = 0x80,
  WGPUBufferUsage_Indirect = 0x100,
  // Required on the buffer that resolved timestamp queries are written into.
  WGPUBufferUsage_QueryResolve = 0x200,
  WGPUMapMode_Read = 0x1,
};

// Sixteen bytes: a pointer and a byte count, with no zero terminator required. A null pointer with
// length 0 is the empty string used for labels.
typedef struct WGPUStringView {
  const char* data;
  size_t length;
} WGPUStringView;

// Extension records start with this header. next links further records, and sType tells the
// library how to read the record, as WGPUSType_ShaderSourceWGSL does for shader text.
typedef struct WGPUChainedStruct {
  const struct WGPUChainedStruct* next;
  // Four bytes of padding follow, making the header 16 bytes.
  WGPUSType sType;
} WGPUChainedStruct;

// An 8-byte identifier returned by asynchronous calls such as BufferMapAsync; the read-back code
// does not keep it.
typedef struct WGPUFuture {
  uint64_t id;
} WGPUFuture;

// Every callback gets back the two userdata pointers it was registered with; the map callback uses
// the first to find its Pending record.
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1, void* userdata2);
// onMapped ignores the message and reads only the status.
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void* userdata1, void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);

// Builds the five callback-info records with one shared layout. It has an 8-byte chain pointer, a
// 4-byte mode plus 4 bytes of padding, then the callback and two userdata pointers, 40 bytes in
// all.
#define WGPU_CALLBACK_INFO(Name, Cb)  \
  typedef struct Name {               \
    const WGPUChainedStruct* nextInChain; \
    WGPUCallbackMode mode;            \
    Cb callback;                      \
    void* userdata1;                  \
    void* userdata2;                  \
  } Name
WGPU_CALLBACK_INFO(WGPURequestAdapterCallbackInfo, WGPURequestAdapterCallback);
WGPU_CALLBACK_INFO(WGPURequestDeviceCallbackInfo, WGPURequestDeviceCallback);
WGPU_CALLBACK_INFO(WGPUDeviceLostCallbackInfo, WGPUDeviceLostCallback);
WGPU_CALLBACK_INFO(WGPUBufferMapCallbackInfo, WGPUBufferMapCallback);
WGPU_CALLBACK_INFO(WGPUQueueWorkDoneCallbackInfo, WGPUQueueWorkDoneCallback);
#undef WGPU_CALLBACK_INFO

// Unlike the other callback-info records it has no mode field, so it is 32 bytes: chain, callback
// and two userdata pointers.
typedef struct WGPUUncapturedErrorCallbackInfo {
  const WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
} WGPUUncapturedErrorCallbackInfo;

// Four 4-byte fields sit between the chain pointer and the surface handle, so no padding is needed
// and the record is 32 bytes.
typedef struct WGPURequestAdapterOptions {
  const WGPUChainedStruct* nextInChain;
  WGPUFeatureLevel featureLevel;
  WGPUPowerPreference powerPreference;
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

// Filled in by AdapterGetLimits and DeviceGetLimits, and the type of a device descriptor's
// requiredLimits. Its field order must match the library's exactly, which the offset checks below
// verify at four points.
typedef struct WGPULimits {
  WGPUChainedStruct* nextInChain;
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  // Fourteen 4-byte fields after the 8-byte chain end at 64, so this 64-bit field needs no
  // padding.
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  uint32_t minUniformBufferOffsetAlignment;
  uint32_t minStorageBufferOffsetAlignment;
  uint32_t maxVertexBuffers;
  // The three 4-byte fields ending at 92 leave 4 bytes of padding before this one, putting it at
  // 96.
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t maxImmediateSize;
} WGPULimits;

// The four string views point at text owned by the library, which AdapterInfoFreeMembers releases.
typedef struct WGPUAdapterInfo {
  WGPUChainedStruct* nextInChain;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  WGPUAdapterType adapterType;
  uint32_t vendorID;
  uint32_t deviceID;
  uint32_t subgroupMinSize;
  uint32_t subgroupMaxSize;
} WGPUAdapterInfo;

typedef struct WGPUQueueDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
} WGPUQueueDescriptor;

// Feature names are passed as an array and its length, and the two callback-info records sit
// inline at offsets 72 and 112.
typedef struct WGPUDeviceDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  size_t requiredFeatureCount;
  const WGPUFeatureName* requiredFeatures;
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

// The mapped-at-creation flag is a 4-byte WGPUBool followed by 4 bytes of padding, giving 48
// bytes.
typedef struct WGPUBufferDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBufferUsage usage;
  uint64_t size;
  WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

// The shader text is not a field here: it arrives through nextInChain, which points at the chain
// header of a WGPUShaderSourceWGSL.
typedef struct WGPUShaderModuleDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
} WGPUShaderModuleDescriptor;

// The chain header is the first member, so a pointer to it is also a pointer to the whole record.
typedef struct WGPUShaderSourceWGSL {
  WGPUChainedStruct chain;
  WGPUStringView code;
} WGPUShaderSourceWGSL;

// key names an overridable constant in the shader and value gives it as a double, 32 bytes in all.
typedef struct WGPUConstantEntry {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView key;
  double value;
} WGPUConstantEntry;

// constantCount and constants list overridable constants; the pipeline build passes 0 and null.
typedef struct WGPUComputeState {
  const WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  WGPUStringView entryPoint;
  size_t constantCount;
  const WGPUConstantEntry* constants;
} WGPUComputeState;

// A null layout asks the library to derive the bind group layout from the shader, read back
// afterwards with ComputePipelineGetBindGroupLayout.
typedef struct WGPUComputePipelineDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUPipelineLayout layout;
  WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

// Only buffer bindings are made here: offset and size select the bound range, and launch leaves
// sampler and texture view null.
typedef struct WGPUBindGroupEntry {
  const WGPUChainedStruct* nextInChain;
  // binding is followed by 4 bytes of padding, so the buffer pointer lands at offset 16.
  uint32_t binding;
  WGPUBuffer buffer;
  uint64_t offset;
  uint64_t size;
  WGPUSampler sampler;
  WGPUTextureView textureView;
} WGPUBindGroupEntry;

typedef struct WGPUBindGroupDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBindGroupLayout layout;
  size_t entryCount;
  const WGPUBindGroupEntry* entries;
} WGPUBindGroupDescriptor;

// Query-set indices for the timestamps taken at the start and end of the pass; launch uses 2k and
// 2k+1 for the k-th profiled dispatch.
typedef struct WGPUPassTimestampWrites {
  const WGPUChainedStruct* nextInChain;
  WGPUQuerySet querySet;
  uint32_t beginningOfPassWriteIndex;
  uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

// A null timestampWrites pointer takes no timestamps for the pass.
typedef struct WGPUComputePassDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  const WGPUPassTimestampWrites* timestampWrites;
} WGPUComputePassDescriptor;

// count sets how many queries the set holds; setProfile passes kQueries.
typedef struct WGPUQuerySetDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUQueryType type;
  uint32_t count;
} WGPUQuerySetDescriptor;

typedef struct WGPUCommandEncoderDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
} WGPUCommandEncoderDescriptor;

typedef struct WGPUCommandBufferDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
} WGPUCommandBufferDescriptor;

// A future and a completion flag, with 4 bytes of padding after the flag.
typedef struct WGPUFutureWaitInfo {
  WGPUFuture future;
  WGPUBool completed;
} WGPUFutureWaitInfo;

// The instance descriptor is opaque to this library: it always passes null.
typedef struct WGPUInstanceDescriptor WGPUInstanceDescriptor;

}  // extern "C"

// The 48 entry points, as an X-macro list: X(return type, name, parameters,
// argument names). Order is the order in which they are resolved.
#define WGPU_ENTRY_POINTS(X)                                                                         \
  X(WGPUInstance, CreateInstance, (const WGPUInstanceDescriptor* d), (d))                            \
  X(WGPUFuture, InstanceRequestAdapter,                                                              \
    (WGPUInstance i, const WGPURequestAdapterOptions* o, WGPURequestAdapterCallbackInfo c), (i, o, c)) \
  X(void, InstanceProcessEvents, (WGPUInstance i), (i))                                              \
  X(void, InstanceRelease, (WGPUInstance i), (i))                                                    \
  X(WGPUFuture, AdapterRequestDevice,                                                                \
    (WGPUAdapter a, const WGPUDeviceDescriptor* d, WGPURequestDeviceCallbackInfo c), (a, d, c))      \
  X(WGPUStatus, AdapterGetLimits, (WGPUAdapter a, WGPULimits* l), (a, l))                            \
  X(WGPUStatus, AdapterGetInfo, (WGPUAdapter a, WGPUAdapterInfo* i), (a, i))                         \
  X(void, AdapterInfoFreeMembers, (WGPUAdapterInfo v), (v))                                          \
  X(void, AdapterRelease, (WGPUAdapter a), (a))                                                      \
  X(WGPUBool, AdapterHasFeature, (WGPUAdapter a, WGPUFeatureName f), (a, f))                         \
  X(WGPUQueue, DeviceGetQueue, (WGPUDevice d), (d))                                                  \
  X(WGPUStatus, DeviceGetLimits, (WGPUDevice d, WGPULimits* l), (d, l))                              \
  X(WGPUBuffer, DeviceCreateBuffer, (WGPUDevice d, const WGPUBufferDescriptor* b), (d, b))           \
  X(WGPUShaderModule, DeviceCreateShaderModule, (WGPUDevice d, const WGPUShaderModuleDescriptor* s),  \
    (d, s))                                                                                          \
  X(WGPUComputePipeline, DeviceCreateComputePipeline,                                                \
    (WGPUDevice d, const WGPUComputePipelineDescriptor* p), (d, p))                                  \
  X(WGPUBindGroup, DeviceCreateBindGroup, (WGPUDevice d, const WGPUBindGroupDescriptor* b), (d, b))  \
  X(WGPUCommandEncoder, DeviceCreateCommandEncoder,                                                  \
    (WGPUDevice d, const WGPUCommandEncoderDescriptor* e), (d, e))                                   \
  X(void, DeviceRelease, (WGPUDevice d), (d))                                                        \
  X(WGPUBindGroupLayout, ComputePipelineGetBindGroupLayout, (WGPUComputePipeline p, uint32_t g),     \
    (p, g))                                                                                          \
  X(void, ComputePipelineRelease, (WGPUComputePipeline p), (p))                                      \
  X(void, BindGroupLayoutRelease, (WGPUBindGroupLayout l), (l))                                      \
  X(void, BindGroupRelease, (WGPUBindGroup b), (b))                                                  \
  X(void, ShaderModuleRelease, (WGPUShaderModule s), (s))                                            \
  X(void, BufferDestroy, (WGPUBuffer b), (b))                                                        \
  X(void, BufferRelease, (WGPUBuffer b), (b))                                                        \
  X(WGPUFuture, BufferMapAsync,                                                                      \
    (WGPUBuffer b, WGPUMapMode m, size_t o, size_t s, WGPUBufferMapCallbackInfo c), (b, m, o, s, c)) \
  X(const void*, BufferGetConstMappedRange, (WGPUBuffer b, size_t o, size_t s), (b, o, s))           \
  X(void, BufferUnmap, (WGPUBuffer b), (b))                                                          \
  X(void, QueueWriteBuffer, (WGPUQueue q, WGPUBuffer b, uint64_t o, const void* d, size_t s),        \
    (q, b, o, d, s))                                                                                 \
  X(void, QueueSubmit, (WGPUQueue q, size_t n, const WGPUCommandBuffer* c), (q, n, c))               \
  X(void, QueueRelease, (WGPUQueue q), (q))                                                          \
  X(WGPUComputePassEncoder, CommandEncoderBeginComputePass,                                          \
    (WGPUCommandEncoder e, const WGPUComputePassDescriptor* d), (e, d))                              \
  X(void, CommandEncoderCopyBufferToBuffer,                                                          \
    (WGPUCommandEncoder e, WGPUBuffer s, uint64_t so, WGPUBuffer d, uint64_t doff, uint64_t n),      \
    (e, s, so, d, doff, n))                                                                          \
  X(void, CommandEncoderClearBuffer, (WGPUCommandEncoder e, WGPUBuffer b, uint64_t o, uint64_t s),   \
    (e, b, o, s))                                                                                    \
  X(WGPUCommandBuffer, CommandEncoderFinish,                                                         \
    (WGPUCommandEncoder e, const WGPUCommandBufferDescriptor* d), (e, d))                            \
  X(void, CommandEncoderRelease, (WGPUCommandEncoder e), (e))                                        \
  X(void, CommandBufferRelease, (WGPUCommandBuffer c), (c))                                          \
  X(void, ComputePassEncoderSetPipeline, (WGPUComputePassEncoder p, WGPUComputePipeline c), (p, c))  \
  X(void, ComputePassEncoderSetBindGroup,                                                            \
    (WGPUComputePassEncoder p, uint32_t i, WGPUBindGroup g, size_t n, const uint32_t* o),            \
    (p, i, g, n, o))                                                                                 \
  X(void, ComputePassEncoderDispatchWorkgroups,                                                      \
    (WGPUComputePassEncoder p, uint32_t x, uint32_t y, uint32_t z), (p, x, y, z))                    \
  X(void, ComputePassEncoderDispatchWorkgroupsIndirect,                                              \
    (WGPUComputePassEncoder p, WGPUBuffer b, uint64_t o), (p, b, o))                                 \
  X(void, ComputePassEncoderEnd, (WGPUComputePassEncoder p), (p))                                    \
  X(void, ComputePassEncoderRelease, (WGPUComputePassEncoder p), (p))                                \
  X(WGPUBool, DevicePoll, (WGPUDevice d, WGPUBool w, const WGPUSubmissionIndex* i), (d, w, i))       \
  X(WGPUQuerySet, DeviceCreateQuerySet, (WGPUDevice d, const WGPUQuerySetDescriptor* q), (d, q))     \
  X(void, CommandEncoderResolveQuerySet,                                                             \
    (WGPUCommandEncoder e, WGPUQuerySet q, uint32_t f, uint32_t n, WGPUBuffer b, uint64_t o),        \
    (e, q, f, n, b, o))                                                                              \
  X(void, QuerySetRelease, (WGPUQuerySet q), (q))                                                    \
  X(float, QueueGetTimestampPeriod, (WGPUQueue q), (q))

// Each check fails the build if a record's size or a field's offset differs from the layout given
// here. The numbers are those of x86-64, where pointers and size_t take 8 bytes; a string view is
// pointer 8 plus length 8.
static_assert(sizeof(WGPUStringView) == 16);
static_assert(sizeof(WGPURequestAdapterOptions) == 32);
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(WGPUQueueDescriptor) == 24);
// 8 chain + 16 label + 8 count + 8 features + 8 limits + 24 queue = 72, then 40 + 32 for the two
// callback-info records = 144.
static_assert(sizeof(WGPUDeviceDescriptor) == 144);
static_assert(offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72);
static_assert(offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
// The last field, maxImmediateSize, sits at 148 and ends at 152, with no trailing padding.
static_assert(sizeof(WGPULimits) == 152);
static_assert(offsetof(WGPULimits, maxUniformBufferBindingSize) == 64);
static_assert(offsetof(WGPULimits, maxBufferSize) == 96);
static_assert(offsetof(WGPULimits, maxComputeWorkgroupStorageSize) == 124);
static_assert(offsetof(WGPULimits, maxImmediateSize) == 148);
// 8 chain + four 16-byte string views = 72 for backendType, then six 4-byte fields end at 96.
static_assert(sizeof(WGPUAdapterInfo) == 96);
static_assert(offsetof(WGPUAdapterInfo, backendType) == 72);
static_assert(sizeof(WGPUBufferDescriptor) == 48);
// A 16-byte chain header plus a 16-byte code view.
static_assert(sizeof(WGPUShaderSourceWGSL) == 32);
static_assert(sizeof(WGPUConstantEntry) == 32);
// Chain pointer 8, module 8, entry point view 16, count 8 and constants pointer 8 = 48.
static_assert(sizeof(WGPUComputeState) == 48);
// 8 chain + 16 label + 8 layout + 48 compute state = 80.
static_assert(sizeof(WGPUComputePipelineDescriptor) == 80);
// 8 chain + 4 binding + 4 padding + five 8-byte fields = 56.
static_assert(sizeof(WGPUBindGroupEntry) == 56);
static_assert(sizeof(WGPUBindGroupDescriptor) == 48);
static_assert(sizeof(WGPUPassTimestampWrites) == 24);
// 8 chain + 16 label + 8 timestamp pointer = 32.
static_assert(sizeof(WGPUComputePassDescriptor) == 32);
static_assert(sizeof(WGPUQuerySetDescriptor) == 32);
static_assert(sizeof(WGPUFutureWaitInfo) == 16);
