// What the benchmarks that run elastix as a program share: starting a
// program without a shell, and writing an image as a MetaImage file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace peers {

// The head of the benchmarks' elastix parameter maps: 2-D float images,
// multi-resolution registration with smoothing pyramids, B-spline
// interpolation and adaptive stochastic gradient descent. Each benchmark
// appends its transform, metric and budgets.
inline const std::string kElastixHead = R"((FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 2)
(MovingImageDimension 2)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
)";

// Runs a program found on the PATH with its arguments (no shell), its
// output discarded; true when it exits with status 0.
inline bool runQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes dir/name.mhd (text header) and dir/name.raw (little-endian floats,
// row-major), spacing 1 and origin 0, so that elastix's physical points are
// 0-based pixel positions; false when a file could not be written.
inline bool writeMetaImage(const std::filesystem::path& dir, const std::string& name, uint32_t w, uint32_t h,
                           const float* px) {
  std::ofstream raw(dir / (name + ".raw"), std::ios::binary);
  raw.write(reinterpret_cast<const char*>(px), std::streamsize(size_t(w) * h * sizeof(float)));
  std::ofstream mhd(dir / (name + ".mhd"));
  mhd << "ObjectType = Image\nNDims = 2\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
      << "CompressedData = False\nDimSize = " << w << " " << h << "\nElementSpacing = 1 1\nOffset = 0 0\n"
      << "ElementType = MET_FLOAT\nElementDataFile = " << name << ".raw\n";
  return bool(raw) && bool(mhd);
}

}  // namespace peers
