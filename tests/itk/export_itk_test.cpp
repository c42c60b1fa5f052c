// The export bundle read by ITK: the transform text by ITK's transform
// reader and the NRRD field by ITK's image reader. Applying the read
// transform to every fixed pixel gives the field that ITK read, and
// resampling the moving image through it with ITK's linear interpolator
// gives the overlay's GPU warp, for an affine pose, a lattice alone, and an
// affine pose with a lattice on either image.
#include <gtest/gtest.h>

#include <itkCompositeTransform.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNrrdImageIOFactory.h>
#include <itkTransformFileReader.h>
#include <itkTxtTransformIOFactory.h>
#include <itkVector.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/field.h"
#include "support/host.h"
#include "support/tools.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

using FieldImage = itk::Image<itk::Vector<float, 2>, 2>;
using Transform = itk::Transform<double, 2, 2>;
using GrayImage = itk::Image<float, 2>;

constexpr uint32_t kLw = 48, kLh = 40;  // moving image
constexpr uint32_t kRw = 40, kRh = 32;  // fixed image

class ItkReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    itk::NrrdImageIOFactory::RegisterOneFactory();
    itk::TxtTransformIOFactory::RegisterOneFactory();
  }
};

// The bundle of the engine's current state, extracted by Python's zipfile.
struct Bundle {
  ScratchDir dir;
  Transform::ConstPointer transform;
  FieldImage::Pointer field;
};

void readBundle(tvk_engine* e, Bundle& b) {
  const int64_t n = tvk_export_warp(e, "reg", 3, nullptr, 0);
  ASSERT_GT(n, 0) << takeError(e);
  std::vector<uint8_t> archive(static_cast<size_t>(n));
  ASSERT_EQ(tvk_export_warp(e, "reg", 3, archive.data(), archive.size()), n);
  writeFile(b.dir / "reg.zip", archive);
  ASSERT_NE(pythonUnzip(b.dir / "reg.zip", b.dir.path.string()), "");

  auto tr = itk::TransformFileReaderTemplate<double>::New();
  tr->SetFileName(b.dir / "reg.tfm");
  ASSERT_NO_THROW(tr->Update());
  const auto* list = tr->GetTransformList();
  ASSERT_FALSE(list->empty());
  // A composite comes first and holds the members that follow it.
  b.transform = dynamic_cast<const Transform*>(list->front().GetPointer());
  ASSERT_TRUE(b.transform);

  auto ir = itk::ImageFileReader<FieldImage>::New();
  ir->SetFileName(b.dir / "reg_Warp.nrrd");
  ASSERT_NO_THROW(ir->Update());
  b.field = ir->GetOutput();
}

// An ITK image holding a host image's pixels.
GrayImage::Pointer itkImage(const Image& img) {
  auto out = GrayImage::New();
  out->SetRegions(GrayImage::RegionType({{0, 0}}, {{img.w, img.h}}));
  out->Allocate();
  std::copy(img.px.begin(), img.px.end(), out->GetBufferPointer());
  return out;
}

TEST_F(ItkReaders, TransformAppliedToEveryPixelEqualsTheFieldAndTheWarp) {
  Handle e;
  configure(e, "{\"half\":false}");
  const Image moving = texture(kLw, kLh, 5);
  setPair(e, moving, texture(kRw, kRh, 6));
  auto interp = itk::LinearInterpolateImageFunction<GrayImage, double>::New();
  const GrayImage::Pointer moving_itk = itkImage(moving);
  interp->SetInputImage(moving_itk);
  double sim[9];
  similarity(9, 1.08, 1.5, -2.25, kRw / 2.0, kRh / 2.0, sim);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const struct {
    const char* name;
    const double* H;
    int lattice;  // 0 none, 1 on the fixed image, 2 on the moving image
    const char* kind;
  } cases[] = {
      {"affine", sim, 0, "AffineTransform"},
      {"target lattice", identity, 1, "CompositeTransform"},
      {"source lattice", identity, 2, "CompositeTransform"},
      {"affine and target lattice", sim, 1, "CompositeTransform"},
      {"affine and source lattice", sim, 2, "CompositeTransform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(e, "{\"ffd\":false}");
    if (c.lattice != 0) setLattice(e, 5, c.lattice == 2, 0.05f);
    tvk_set_pose(e, c.H);
    Bundle b;
    readBundle(e, b);
    if (HasFatalFailure()) return;
    EXPECT_NE(b.transform->GetNameOfClass(), nullptr);
    EXPECT_EQ(std::string(b.transform->GetNameOfClass()), c.kind);
    const auto region = b.field->GetLargestPossibleRegion();
    ASSERT_EQ(region.GetSize()[0], kRw);
    ASSERT_EQ(region.GetSize()[1], kRh);
    // The overlay's moving plane: the moving image warped by the GPU.
    tvk_canvas_info cv{};
    ASSERT_EQ(tvk_canvas(e, c.H, 0, &cv), 0) << takeError(e);
    std::vector<float> warped(size_t(cv.ow) * cv.oh), ref(warped.size());
    ASSERT_EQ(tvk_overlay(e, c.H, 0, &cv, warped.data(), ref.data(), warped.size()), 0) << takeError(e);

    double worst = 0, moved = 0, worst_px = 0;
    size_t compared = 0;
    for (uint32_t y = 0; y < kRh; ++y)
      for (uint32_t x = 0; x < kRw; ++x) {
        Transform::InputPointType p;
        p[0] = x;
        p[1] = y;
        const auto t = b.transform->TransformPoint(p);
        // The field that ITK read is the transform applied to the pixel.
        const auto d = b.field->GetPixel({{x, y}});
        worst = std::max({worst, std::fabs(t[0] - x - d[0]), std::fabs(t[1] - y - d[1])});
        moved = std::max({moved, std::fabs(double(d[0])), std::fabs(double(d[1]))});
        // The GPU warp is the moving image resampled at the transformed
        // pixel; on the border either answer holds.
        const double margin = std::min({t[0], t[1], kLw - 1 - t[0], kLh - 1 - t[1]});
        if (std::fabs(margin) < 1e-3) continue;
        itk::ContinuousIndex<double, 2> at;
        at[0] = t[0];
        at[1] = t[1];
        const double want = margin < 0 ? 0.0 : interp->EvaluateAtContinuousIndex(at);
        const float got = warped[size_t(int(y) - cv.oy) * cv.ow + size_t(int(x) - cv.ox)];
        worst_px = std::max(worst_px, std::fabs(got - want));
        ++compared;
      }
    EXPECT_LT(worst, 1e-3);
    EXPECT_GT(moved, 0.5);  // the case moves pixels at all
    EXPECT_LT(worst_px, 1e-3);
    EXPECT_GT(compared, size_t(kRw) * kRh / 2);
  }
}

}  // namespace
