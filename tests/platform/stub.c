/* A library named libwgpu_native.so that exports only the first entry point,
 * so that loading it fails for a missing symbol. */
void* wgpuCreateInstance(const void* descriptor) { return (void*)0; }
