// The example host tarvik_register run as a script would run it: one table
// of runs with their exit codes, messages and the files each leaves in its
// output folder (bad command lines and prefixes, inputs refused, failed
// registrations, outputs on a full disk or that cannot take their names);
// every listed format read as its PNG twin; damaged PNG files refused; one
// run on the sample pair checked against its true pose, with the bundle
// read back by Python's zipfile; and Ctrl-C during detection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "example/files.h"
#include "support/tools.h"

namespace {

using namespace testsupport;
using namespace examplefiles;
namespace fs = std::filesystem;

const std::string kSample = TVK_SAMPLE_DIR;

// Fewer keypoints, trials and pyramid levels than the defaults, to keep the
// runs short; the README's command runs with the defaults.
const std::string kFast = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1})";

// Runs the host with the arguments (each quoted for the shell), after the
// words of `before` (a wrapper program); its exit code, and standard output
// and error together in *out. The WebGPU library is named with --gpu (a
// later --gpu overrides it): under the sanitizers the library's own run path
// does not reach the adapter's dlopen, and the default search is covered by
// the install test.
int host(const std::vector<std::string>& args, std::string* out, const std::string& before = "") {
  std::string cmd = before + std::string(TVK_REGISTER) + " --gpu '" + TVK_LIB_DIR + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return runTool(cmd + " 2>&1", out);
}

// A binary PGM of w x h pixels of one gray value.
void writeFlatPgm(const std::string& path, uint32_t w, uint32_t h, uint8_t value) {
  writePnm(path, Pixels{w, h, 1, 8, std::vector<uint16_t>(size_t(w) * h, value)});
}

// The w x h block of an image whose top-left pixel is (x0, y0).
Pixels block(const Pixels& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Pixels out{w, h, p.channels, p.depth, {}};
  for (uint32_t y = y0; y < y0 + h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x) out.v.push_back(p.v[size_t(y) * p.w + x]);
  return out;
}

// The files that the runs read, made once per test program from the sample
// pair: settings, truths, damaged and odd files, and the sample in every
// format the host lists.
struct Fixtures {
  ScratchDir dir;
  std::string operator/(const std::string& name) const { return dir / name; }

  Fixtures() {
    auto text = [&](const char* name, const std::string& s) { writeFile(dir / name, bytesOf(s)); };
    text("fast.json", kFast);
    text("bad.json", R"({"no":1})");
    text("truth_short.txt", "1 2 3\n");
    text("truth_inf.txt", "1 0 0  0 1 0  0 0 inf\n");
    text("truth_zeros.txt", "0 0 0  0 0 0  0 0 0\n");
    text("truth_rank2.txt", "1 2 3  4 5 6  7 8 9\n");
    // The denominator 1 - x/100 is zero at x = 100, inside the 320 px image.
    text("truth_infinity.txt", "1 0 0  0 1 0  -0.01 0 1\n");
    text("note.png", "not an image");
    text("empty.png", "");
    fs::create_directory(dir / "folder.png");

    const std::string png = readFile(kSample + "/fixed.png");
    text("cut.png", png.substr(0, png.size() / 2));
    // The IDAT chunk's checksum changed, its data intact.
    std::string crc = png;
    const size_t idat = chunkAt(crc, "IDAT");
    crc[idat + 8 + chunkLength(crc, idat)] ^= 0x01;
    text("crc.png", crc);
    // A text chunk whose checksum does not match, after the header chunk.
    const std::string note = std::string("\0\0\0\x0btEXtNote\0hello!", 19) + "\x12\x34\x56\x78";
    text("text_crc.png", png.substr(0, 33) + note + png.substr(33));

    const Pixels fixed = readGray8(kSample + "/fixed.png"), moving = readGray8(kSample + "/moving.png");
    writeFlatPgm(dir / "flat.pgm", 256, 256, 128);
    writeFlatPgm(dir / "tiny.pgm", 4, 4, 128);
    writeFlatPgm(dir / "wide.pgm", 2100, 700, 128);
    writePnm(dir / "small_fixed.pgm", block(fixed, 110, 110, 100, 100));
    writePnm(dir / "small_moving.pgm", block(moving, 110, 110, 100, 100));
    writePnm(dir / "fixed16.pgm", deep(fixed, 1));
    const std::string pgm16 = readFile(dir / "fixed16.pgm");
    text("cut16.pgm", pgm16.substr(0, pgm16.size() - 1000));

    // Every listed format: 8-bit copies read as the sample PNG pair, 16-bit
    // copies read as their 16-bit PNG twins.
    writePng(dir / "rgb.png", spread(fixed, 3));
    writePng(dir / "rgba.png", spread(moving, 4));
    writePng(dir / "palette.png", fixed, true);
    writePng(dir / "adam7.png", moving, false, true);
    writeStb(dir / "fixed.bmp", fixed);
    writeStb(dir / "moving.tga", moving);
    writePnm(dir / "fixed.pgm", fixed);
    writePnm(dir / "moving.ppm", spread(moving, 3));
    writePng(dir / "fixed16.png", deep(fixed, 1));
    writePng(dir / "moving16.png", deep(moving, 1));
    writePnm(dir / "moving16.ppm", deep(moving, 3));
    writeStb(dir / "moving.jpg", moving);
  }
};

const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// A text with its folder names put in: "S/" the sample's folder, "F/" the
// fixtures', "OUT/" the run's output folder.
std::string expand(std::string s, const std::string& out) {
  for (const auto& [token, folder] : {std::pair<std::string, std::string>{"S/", kSample + "/"},
                                      {"F/", fixtures() / ""},
                                      {"OUT/", out + "/"}}) {
    for (size_t at = 0; (at = s.find(token, at)) != std::string::npos; at += folder.size())
      if (at == 0 || s[at - 1] == ' ') s.replace(at, token.size(), folder);
  }
  return s;
}

// What the output folder holds before a run.
enum class Seed { none, oldOutputs, zipIsFolder };
// Where it lies: a plain folder, a small tmpfs (of `disk_kb`) mounted there
// for the run, or a plain folder whose PREFIX.zip may not be replaced.
enum class Disk { plain, small, lockedZip };

constexpr const char* kOldOverlay = "old overlay";
constexpr const char* kOldBundle = "old bundle";

// A folder's entries, sorted, hidden ones included, as "name:kind": "old"
// (an old output's text), "png", "zip", "dir" or "other".
std::string listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string bytes = entry.is_directory() ? "" : readFile(entry.path().string());
    const char* kind = entry.is_directory()                                 ? "dir"
                       : bytes == kOldOverlay || bytes == kOldBundle        ? "old"
                       : bytes.rfind("\x89PNG", 0) == 0                     ? "png"
                       : bytes.rfind(std::string("PK\x03\x04", 4), 0) == 0 ? "zip"
                                                                            : "other";
    names.push_back(name + ":" + kind);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

struct HostCase {
  const char* name;
  std::vector<std::string> args;  // with the tokens of expand()
  int code;
  std::string message;  // a part of what the host prints, with the tokens of expand()
  std::string leaves;   // the output folder afterwards, as listing() gives it
  std::optional<std::string> prefix = "OUT/r";  // given with -o
  Seed seed = Seed::none;
  Disk disk = Disk::plain;
  int disk_kb = 0;
};

// A case is shown by its name.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kPair = {"S/fixed.png", "S/moving.png"};
const std::vector<std::string> kFastPair = {"-s", "F/fast.json", "S/fixed.png", "S/moving.png"};
const std::string kOld = "r.zip:old r_overlay.png:old";

const HostCase kRuns[] = {
    // The command line.
    {"no_images", {}, 2, "usage: ", "", std::nullopt},
    {"unknown_option", {"--bogus", "S/fixed.png", "S/moving.png"}, 2, "unknown option --bogus", ""},
    {"three_images", {"S/fixed.png", "S/moving.png", "S/moving.png"}, 2, "more than two images", ""},
    {"option_without_value", {"S/fixed.png", "S/moving.png", "-s"}, 2, "-s needs a value", "", std::nullopt},
    {"no_gpu_library", {"S/fixed.png", "S/moving.png", "-g", "/nowhere"}, 4,
     "no GPU engine: GPU init failed: FileNotFound", ""},
    // Inputs read right or refused, before anything is written.
    {"image_missing", {"S/fixed.png", "F/missing.png"}, 3,
     "cannot open image F/missing.png: No such file or directory", ""},
    {"image_folder", {"F/folder.png", "S/moving.png"}, 3,
     "cannot read image F/folder.png: it is a folder, not an image file", ""},
    {"image_empty", {"F/empty.png", "S/moving.png"}, 3, "cannot read image F/empty.png: the file is empty", ""},
    {"image_of_no_format", {"F/note.png", "S/moving.png"}, 3,
     "cannot read image F/note.png: it is not an image in a format this program reads", ""},
    {"png_cut_short", {"F/cut.png", "S/moving.png"}, 3,
     "cannot read image F/cut.png: it is cut short: the file ends before the image does", ""},
    {"png_checksum_wrong", {"F/crc.png", "S/moving.png"}, 3,
     "cannot read image F/crc.png: it is corrupt: a chunk's checksum does not match its contents (IDAT: CRC error)",
     ""},
    {"png_text_checksum_wrong", {"S/fixed.png", "F/text_crc.png"}, 3,
     "cannot read image F/text_crc.png: it is corrupt: a chunk's checksum does not match its contents", ""},
    {"pgm_cut_short", {"S/fixed.png", "F/cut16.pgm"}, 3, "cannot read image F/cut16.pgm: it is cut short", ""},
    {"image_too_small", {"F/tiny.pgm", "S/moving.png"}, 3, "fixed image failed: set_image_gray: BadImage", ""},
    {"settings_missing", {"S/fixed.png", "S/moving.png", "-s", "F/missing.json"}, 3, "cannot open settings", ""},
    {"settings_unknown", {"S/fixed.png", "S/moving.png", "-s", "F/bad.json"}, 3,
     "settings failed: configure: UnknownSetting", ""},
    {"truth_short", {"S/fixed.png", "S/moving.png", "-t", "F/truth_short.txt"}, 3, "expected nine finite numbers", ""},
    {"truth_not_finite", {"S/fixed.png", "S/moving.png", "-t", "F/truth_inf.txt"}, 3, "expected nine finite numbers",
     ""},
    {"truth_zeros", {"S/fixed.png", "S/moving.png", "-t", "F/truth_zeros.txt"}, 3,
     "truth F/truth_zeros.txt: the pose is singular", ""},
    {"truth_singular", {"S/fixed.png", "S/moving.png", "-t", "F/truth_rank2.txt"}, 3, "the pose is singular", ""},
    {"truth_through_infinity", {"S/fixed.png", "S/moving.png", "-t", "F/truth_infinity.txt"}, 3,
     "the pose sends a part of the moving image (320 x 320 px) through infinity", ""},
    // Prefixes that cannot name the outputs, refused before the registration.
    {"prefix_empty", kPair, 2, "-o '': the prefix is empty, so it names no file", "", ""},
    {"prefix_folder", kPair, 2, "-o OUT/ names a folder, not the outputs' file names; add a name, such as OUT/result",
     "", "OUT/"},
    {"prefix_parent", kPair, 2, "names a folder, not the outputs' file names", "", "OUT/.."},
    {"prefix_not_utf8", kPair, 2, "which must be valid UTF-8 without '\\' or '..'; choose another prefix", "",
     "OUT/r\xff"},
    {"prefix_too_long", kPair, 2, "the prefix's file name is 244 bytes long; it may have at most 243", "",
     "OUT/" + std::string(244, 'a')},
    {"prefix_in_no_folder", kPair, 2, "cannot use the folder OUT/none: No such file or directory", "",
     "OUT/none/r"},
    {"prefix_output_is_folder", kPair, 2, "OUT/r.zip is a folder; choose another prefix", "r.zip:dir", "OUT/r",
     Seed::zipIsFolder},
    // Registrations that fail say why in words.
    {"no_keypoints_in_flat_images", {"F/flat.pgm", "F/flat.pgm"}, 5,
     "registration failed in detection: no keypoints were found in the fixed image F/flat.pgm (256 x 256 px)", ""},
    {"no_keypoints_in_small_images", {"F/small_fixed.pgm", "F/small_moving.pgm"}, 5,
     "no keypoints were found in the moving image F/small_moving.pgm (100 x 100 px)", ""},
    {"images_too_large_for_the_device", {"F/wide.pgm", "F/wide.pgm"}, 5,
     "the device could not hold the buffers for images of this size (fixed 2100 x 700 px, moving 2100 x 700 px)",
     ""},
    // Outputs whole or not at all; the old ones stay unless both new ones
    // are complete.
    {"outputs_replace_old_ones", kFastPair, 0, "wrote OUT/r_overlay.png and OUT/r.zip", "r.zip:zip r_overlay.png:png",
     "OUT/r", Seed::oldOutputs},
    {"outputs_on_a_full_disk", kFastPair, 6, "cannot write OUT/r_overlay.png: No space left on device", kOld, "OUT/r",
     Seed::oldOutputs, Disk::small, 100},
    {"outputs_on_a_disk_full_after_the_overlay", kFastPair, 6, "cannot write OUT/r.zip: No space left on device",
     kOld, "OUT/r", Seed::oldOutputs, Disk::small, 400},
    {"outputs_when_the_bundle_cannot_take_its_name", kFastPair, 6,
     "cannot write OUT/r.zip: Operation not permitted", kOld, "OUT/r", Seed::oldOutputs, Disk::lockedZip},
};

// The wrapper that runs a command in a mount namespace of its own (as
// root, or as root of a user namespace), or "" where neither works.
std::string mountNamespace() {
  static const std::string wrapper = [] {
    ScratchDir probe;
    for (const char* w : {"unshare -m ", "unshare -rm "})
      if (runTool(std::string(w) + "sh -c 'mount -t tmpfs -o size=8k tmpfs \"$0\"' " + probe.path.string() +
                  " 2>/dev/null") == 0)
        return std::string(w);
    return std::string();
  }();
  return wrapper;
}

// Runs the host with its output folder `out` on a tmpfs of `kb` KiB: for
// the run the folder is a link to the tmpfs, which gets its contents first;
// what the tmpfs holds after the run comes back into the folder.
int hostOnSmallDisk(const std::vector<std::string>& args, const std::string& out, int kb, std::string* text) {
  ScratchDir dir;
  const std::string script = dir / "disk.sh", disk = dir / "disk";
  fs::create_directory(disk);
  writeFile(script, bytesOf("keep=$1; disk=$2; size=$3; shift 3\n"
                            "mount -t tmpfs -o size=${size}k tmpfs \"$disk\" || exit 99\n"
                            "cp -a \"$keep\"/. \"$disk\"/ && rm -rf \"$keep\" && ln -s \"$disk\" \"$keep\" || exit 99\n"
                            "\"$@\"; rc=$?\n"
                            "rm \"$keep\" && mkdir \"$keep\" && cp -a \"$disk\"/. \"$keep\"/ || exit 99\n"
                            "exit $rc\n"));
  return host(args, text, mountNamespace() + "sh " + script + " " + out + " " + disk + " " + std::to_string(kb) + " ");
}

class HostRun : public testing::TestWithParam<HostCase> {};

TEST_P(HostRun, Case) {
  const HostCase& r = GetParam();
  ScratchDir dir;
  const std::string out = dir / "out";
  fs::create_directory(out);
  if (r.seed == Seed::oldOutputs) {
    writeFile(out + "/r_overlay.png", bytesOf(kOldOverlay));
    writeFile(out + "/r.zip", bytesOf(kOldBundle));
  } else if (r.seed == Seed::zipIsFolder) {
    fs::create_directory(out + "/r.zip");
  }
  std::vector<std::string> args;
  for (const std::string& a : r.args) args.push_back(expand(a, out));
  if (r.prefix) args.insert(args.end(), {"-o", expand(*r.prefix, out)});

  std::string text;
  int code = -1;
  if (r.disk == Disk::small) {
    if (mountNamespace().empty()) GTEST_SKIP() << "no tmpfs can be mounted here (no mount namespace)";
    code = hostOnSmallDisk(args, out, r.disk_kb, &text);
  } else if (r.disk == Disk::lockedZip) {
    if (runTool("chattr +i '" + out + "/r.zip' 2>/dev/null") != 0)
      GTEST_SKIP() << "this file system keeps no immutable flag";
    code = host(args, &text);
    runTool("chattr -i '" + out + "/r.zip'");
  } else {
    code = host(args, &text);
  }
  EXPECT_EQ(code, r.code) << text;
  EXPECT_NE(text.find(expand(r.message, out)), std::string::npos) << expand(r.message, out) << "\n" << text;
  EXPECT_EQ(listing(out), r.leaves) << text;
}

INSTANTIATE_TEST_SUITE_P(ExampleHost, HostRun, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// The pose and score lines of a registration of the fast settings.
std::string poseAndScore(const std::string& fixed, const std::string& moving) {
  std::string out;
  EXPECT_EQ(host({"-q", "-s", fixtures() / "fast.json", fixed, moving}, &out), 0) << out;
  const size_t from = out.find("pose ("), to = out.find('\n', out.find("score "));
  return from == std::string::npos || to == std::string::npos ? out : out.substr(from, to - from);
}

// Each listed format registers as its PNG twin, to the bit: 8-bit gray,
// RGB(A), palette and interlaced PNG, BMP, TGA, PGM and PPM as the sample
// pair; 16-bit PGM and PPM (big-endian samples) as 16-bit PNG. JPEG, which
// loses detail, registers within a pixel of the truth.
TEST(ExampleHost, EveryListedFormatRegistersAsItsPngTwin) {
  const Fixtures& f = fixtures();
  struct Pair {
    std::string fixed, moving, twin_fixed, twin_moving;
  } pairs[] = {
      {f / "rgb.png", f / "rgba.png", kSample + "/fixed.png", kSample + "/moving.png"},
      {f / "palette.png", f / "adam7.png", kSample + "/fixed.png", kSample + "/moving.png"},
      {f / "fixed.bmp", f / "moving.tga", kSample + "/fixed.png", kSample + "/moving.png"},
      {f / "fixed.pgm", f / "moving.ppm", kSample + "/fixed.png", kSample + "/moving.png"},
      {f / "fixed16.pgm", f / "moving16.ppm", f / "fixed16.png", f / "moving16.png"},
  };
  std::map<std::string, std::string> twins;
  for (const Pair& p : pairs) {
    std::string& twin = twins[p.twin_fixed];
    if (twin.empty()) twin = poseAndScore(p.twin_fixed, p.twin_moving);
    EXPECT_EQ(poseAndScore(p.fixed, p.moving), twin) << p.fixed << " " << p.moving;
  }
  std::string out;
  ASSERT_EQ(host({"-q", "-s", f / "fast.json", "-t", kSample + "/truth.txt", kSample + "/fixed.png", f / "moving.jpg"},
                 &out),
            0)
      << out;
  const size_t at = out.find("corner error ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(std::atof(out.c_str() + at + 13), 1.0) << out;
}

// One bit flipped anywhere in a PNG, every 7th byte of a small one: each
// copy is refused with the file named, as corrupt where the bit lies in the
// image data.
TEST(ExampleHost, EveryDamagedPngIsRefused) {
  ScratchDir dir;
  writePng(dir / "small.png", block(readGray8(kSample + "/fixed.png"), 100, 100, 48, 48));
  const std::string png = readFile(dir / "small.png");
  const size_t idat = chunkAt(png, "IDAT"), idat_end = idat + 8 + chunkLength(png, idat);
  for (size_t at = 0; at < png.size(); at += 7) {
    std::string bad = png;
    bad[at] = char(bad[at] ^ (1 << (at % 8)));
    writeFile(dir / "bad.png", bytesOf(bad));
    std::string out;
    EXPECT_EQ(host({dir / "bad.png", kSample + "/moving.png"}, &out), 3) << "byte " << at << "\n" << out;
    EXPECT_NE(out.find("cannot read image " + dir / "bad.png" + ": it is"), std::string::npos) << out;
    if (at >= idat + 8 && at < idat_end) {
      EXPECT_NE(out.find("it is corrupt"), std::string::npos) << out;
    }
  }
}

TEST(ExampleHost, RegistersTheSamplePair) {
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(host({kSample + "/fixed.png", kSample + "/moving.png", "--truth", kSample + "/truth.txt", "-o",
                  dir / "sample", "--settings", fixtures() / "fast.json"},
                 &out),
            0)
      << out;
  const size_t at = out.find("corner error ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(std::atof(out.c_str() + at + 13), 1.0) << out;
  for (const char* line : {"pose (moving to fixed", "score ", "iterations ", "time: ", "match POS-GIFT", "ascent done"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The registration's time and its split by step, which together take no
  // longer than the whole (each figure rounded to whole ms).
  const size_t t = out.find("registration ", out.find("time: "));
  ASSERT_NE(t, std::string::npos) << out;
  double total = -1, steps[3] = {-1, -1, -1};
  ASSERT_EQ(std::sscanf(out.c_str() + t, "registration %lf ms (detection %lf ms  matching %lf ms  climb %lf ms)", &total,
                        &steps[0], &steps[1], &steps[2]),
            4)
      << out;
  EXPECT_GT(steps[0], 0);
  EXPECT_GT(steps[1], 0);
  EXPECT_GT(steps[2], 0);
  EXPECT_LE(steps[0] + steps[1] + steps[2], total + 2) << out;
  // The overlay is a PNG; the bundle holds the field (the pose has
  // perspective, so there is no transform file); nothing else is left.
  EXPECT_EQ(listing(dir.path.string()), "sample.zip:zip sample_overlay.png:png");
  EXPECT_NE(pythonUnzip(dir / "sample.zip", dir.path.string()).find("sample_Warp.nrrd 0 "), std::string::npos);
}

// Ctrl-C while the registration runs, here during detection, which runs
// no cancel check: the host catches it, and the climb (small steps, 16
// iterations when left alone) stops after its first batch of eight with
// the pose reached.
TEST(ExampleHost, CtrlCDuringDetectionStopsTheClimb) {
  ScratchDir dir;
  const std::string slow = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1,"metric":"e4",)"
                           R"("hop":false,"g_a0":0.0005,"g_steps":2,"g_iters":16})";
  writeFile(dir / "slow.json", std::vector<uint8_t>(slow.begin(), slow.end()));
  const std::string log = dir / "out.txt";
  const std::vector<std::string> args = {TVK_REGISTER, "--gpu", TVK_LIB_DIR, "--settings", dir / "slow.json",
                                         kSample + "/fixed.png", kSample + "/moving.png"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The host says "registering" on standard error (unbuffered) just before
  // it starts the registration with its handler in place.
  const auto t0 = std::chrono::steady_clock::now();
  while (readFile(log).find("registering ") == std::string::npos &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = readFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("pose (moving to fixed"), std::string::npos) << out;
  EXPECT_NE(out.find("ascent stopped"), std::string::npos) << out;
  const size_t at = out.rfind("  iterations ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LE(std::atoi(out.c_str() + at + 13), 8) << out;
}

}  // namespace
