// The example host tarvik_register run as a script would run it: its exit
// codes and messages for bad command lines, missing or unreadable inputs, a
// missing GPU library and a failed registration, and one run on the sample
// pair that ships with the repository, checked against its true pose, with
// the bundle read back by Python's zipfile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

using namespace testsupport;

const std::string kSample = TVK_SAMPLE_DIR;

// Runs the host with the arguments (each quoted for the shell); its exit
// code, and standard output and error together in *out. The WebGPU library
// is named with --gpu (a later --gpu overrides it): under the sanitizers the
// library's own run path does not reach the adapter's dlopen, and the
// default search is covered by the install test.
int host(const std::vector<std::string>& args, std::string* out) {
  std::string cmd = std::string(TVK_REGISTER) + " --gpu '" + TVK_LIB_DIR + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return runTool(cmd + " 2>&1", out);
}

// A binary PGM of w x h pixels of one gray value.
void writePgm(const std::string& path, uint32_t w, uint32_t h, uint8_t value) {
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.resize(bytes.size() + size_t(w) * h, value);
  writeFile(path, bytes);
}

TEST(ExampleHost, BadInputsGiveTheirExitCodesAndMessages) {
  ScratchDir dir;
  const std::string fixed = kSample + "/fixed.png", moving = kSample + "/moving.png";
  writeFile(dir / "note.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  writeFile(dir / "bad.json", {'{', '"', 'n', 'o', '"', ':', '1', '}'});
  writeFile(dir / "truth.txt", {'1', ' ', '2', ' ', '3', '\n'});
  writePgm(dir / "flat.pgm", 256, 256, 128);
  writePgm(dir / "tiny.pgm", 4, 4, 128);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{}, 2, "usage: "},
      {{"--bogus", fixed, moving}, 2, "unknown option --bogus"},
      {{fixed, moving, moving}, 2, "more than two images"},
      {{fixed, moving, "-s"}, 2, "-s needs a value"},
      {{fixed, dir / "missing.png"}, 3, "cannot open image " + dir / "missing.png" + ": No such file"},
      {{dir / "note.png", moving}, 3, "cannot read image " + dir / "note.png"},
      {{fixed, moving, "-s", dir / "missing.json"}, 3, "cannot open settings"},
      {{fixed, moving, "-t", dir / "truth.txt"}, 3, "expected nine finite numbers"},
      {{fixed, moving, "-g", "/nowhere"}, 4, "no GPU engine: GPU init failed: FileNotFound"},
      {{fixed, moving, "-s", dir / "bad.json"}, 3, "settings failed: configure: UnknownSetting"},
      {{dir / "tiny.pgm", moving}, 3, "fixed image failed: set_image_gray: BadImage"},
      {{dir / "flat.pgm", dir / "flat.pgm"}, 5, "registration failed: auto: DetectFirst"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(host(c.args, &out), c.code) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST(ExampleHost, RegistersTheSamplePair) {
  ScratchDir dir;
  // Fewer keypoints, trials and pyramid levels than the defaults, to keep
  // the run short; the README's command runs with the defaults.
  const std::string fast = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1})";
  writeFile(dir / "fast.json", std::vector<uint8_t>(fast.begin(), fast.end()));
  std::string out;
  ASSERT_EQ(host({kSample + "/fixed.png", kSample + "/moving.png", "--truth", kSample + "/truth.txt", "-o",
                  dir / "sample", "--settings", dir / "fast.json"},
                 &out),
            0)
      << out;
  const size_t at = out.find("corner error ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(std::atof(out.c_str() + at + 13), 1.0) << out;
  for (const char* line : {"pose (moving to fixed", "score ", "iterations ", "time: ", "match POS-GIFT", "ascent done"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The overlay is a PNG; the bundle holds the field (the pose has
  // perspective, so there is no transform file).
  EXPECT_EQ(readFile(dir / "sample_overlay.png").substr(1, 3), "PNG");
  EXPECT_NE(pythonUnzip(dir / "sample.zip", dir.path.string()).find("sample_Warp.nrrd 0 "), std::string::npos);
}

}  // namespace
