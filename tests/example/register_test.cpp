// The example host tarvik_register run as a script would run it: its exit
// codes and messages for bad command lines, missing or unreadable inputs, a
// missing GPU library and a failed registration, one run on the sample pair
// that ships with the repository, checked against its true pose, with the
// bundle read back by Python's zipfile and the timing line's split, and
// Ctrl-C during detection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
      {{dir / "flat.pgm", dir / "flat.pgm"}, 5, "registration failed in matching: match: DetectFirst"},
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
  // perspective, so there is no transform file).
  EXPECT_EQ(readFile(dir / "sample_overlay.png").substr(1, 3), "PNG");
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
