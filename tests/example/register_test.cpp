// The example host tarvik_register run as a script would run it: one table
// of runs with their exit codes, messages and the files each leaves in its
// output folder (bad command lines and prefixes, inputs refused, failed
// registrations, outputs on a full disk, that cannot take their names, or
// met by a signal or a folder while they are written); every listed format
// read as its PNG twin; damaged PNG files refused; one run on the sample
// pair checked against its true pose, with the bundle read back by
// Python's zipfile; and Ctrl-C during detection.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "example/files.h"
#include "example/layouts_bmp_tga.h"
#include "example/layouts_psd_hdr.h"
#include "support/tools.h"

namespace {

using namespace testsupport;
using namespace examplefiles;
namespace fs = std::filesystem;

const std::string kSample = TVK_SAMPLE_DIR;

// Fewer keypoints, trials and pyramid levels than the defaults, to keep the
// runs short; the README's command runs with the defaults.
const std::string kFast = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1})";
// Fewer still, for runs whose registration only gives the outputs a pose.
const std::string kQuick = R"({"pg_max_points":100,"n_trials":1000,"pg_n_octaves":1,"pg_search":false,"g_iters":1})";

// Every run ends within ten minutes, also one that would hang: it is then
// killed and exits with 124 (or 137).
const std::string kTimeBound = "timeout -k 10 600 ";

// Runs the host with the arguments (each quoted for the shell), after the
// words of `before` (a wrapper program); its exit code, and standard output
// and error together in *out. The WebGPU library is named with --gpu (a
// later --gpu overrides it): under the sanitizers the library's own run path
// does not reach the adapter's dlopen, and the default search is covered by
// the install test.
int host(const std::vector<std::string>& args, std::string* out, const std::string& before = "") {
  std::string cmd = kTimeBound + before + std::string(TVK_REGISTER) + " --gpu '" + TVK_LIB_DIR + "'";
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

// The files that the runs read, made from the sample pair when a run first
// names one (each test program makes only those its test reads): settings,
// truths, damaged and odd files, and the sample in every format the host
// lists.
class Fixtures {
 public:
  // The path of a fixture, made first where need be.
  std::string operator/(const std::string& name) const;

 private:
  ScratchDir dir_;
  mutable std::set<std::string> made_;
};

// The sample's gray pixels, fixed or moving.
Pixels sample(bool moving) { return readGray8(kSample + (moving ? "/moving.png" : "/fixed.png")); }
const bool kFixed = false, kMoving = true;

void writeText(const std::string& path, const std::string& text) { writeFile(path, bytesOf(text)); }

// A PGM of the side x side block of a sample image whose top-left pixel is
// (at, at).
void writeBlock(const std::string& path, bool moving, uint32_t at, uint32_t side) {
  writePnm(path, block(sample(moving), at, at, side, side));
}

// The first half of a file's bytes; HDR, whose reader could loop for ever
// on it, is cut to a third.
void writeCut(const std::string& path, const std::string& whole) {
  const std::string bytes = readFile(whole);
  writeText(path, bytes.substr(0, bytes.size() / (path.find(".hdr") != std::string::npos ? 3 : 2)));
}

// RGBE pixels of a gray picture: each level g as g / 256, 0 as 0.
Pixels grayRgbe(const Pixels& gray) {
  Pixels out{gray.w, gray.h, 4, 8, {}};
  for (uint16_t g : gray.v) out.v.insert(out.v.end(), {g, g, g, uint16_t(g == 0 ? 0 : 128)});
  return out;
}

// A gray picture kept to 16 levels, which a 4-bit palette holds.
Pixels levels16(Pixels p) {
  for (uint16_t& v : p.v) v = uint16_t(v >> 4 << 4);
  return p;
}

using Make = void (*)(const Fixtures& made, const std::string& path);
const std::map<std::string, Make> kFixtures = {
    {"fast.json", [](const Fixtures&, const std::string& p) { writeText(p, kFast); }},
    {"quick.json", [](const Fixtures&, const std::string& p) { writeText(p, kQuick); }},
    {"bad.json", [](const Fixtures&, const std::string& p) { writeText(p, R"({"no":1})"); }},
    {"syntax.json", [](const Fixtures&, const std::string& p) { writeText(p, R"({"n_trials" 5})"); }},
    {"bom.json", [](const Fixtures&, const std::string& p) { writeText(p, "\xEF\xBB\xBF{}"); }},
    {"twice.json", [](const Fixtures&, const std::string& p) { writeText(p, R"({"n_trials":5,"n_trials":6})"); }},
    {"overflow.json",
     [](const Fixtures&, const std::string& p) { writeText(p, R"({"n_trials":99999999999999999999})"); }},
    {"truth_typo.txt", [](const Fixtures&, const std::string& p) { writeText(p, "1.5.3 0 0 1 0 0 0 1\n"); }},
    {"truth_short.txt", [](const Fixtures&, const std::string& p) { writeText(p, "1 2 3\n"); }},
    {"truth_inf.txt", [](const Fixtures&, const std::string& p) { writeText(p, "1 0 0  0 1 0  0 0 inf\n"); }},
    {"truth_zeros.txt", [](const Fixtures&, const std::string& p) { writeText(p, "0 0 0  0 0 0  0 0 0\n"); }},
    {"truth_rank2.txt", [](const Fixtures&, const std::string& p) { writeText(p, "1 2 3  4 5 6  7 8 9\n"); }},
    // The denominator 1 - x/100 is zero at x = 100, inside the 320 px image.
    {"truth_infinity.txt", [](const Fixtures&, const std::string& p) { writeText(p, "1 0 0  0 1 0  -0.01 0 1\n"); }},
    {"note.png", [](const Fixtures&, const std::string& p) { writeText(p, "not an image"); }},
    {"empty.png", [](const Fixtures&, const std::string& p) { writeText(p, ""); }},
    {"folder.png", [](const Fixtures&, const std::string& p) { fs::create_directory(p); }},

    // Damaged PNG files: cut short; the IDAT chunk's checksum changed, its
    // data intact; a text chunk whose checksum does not match, after the
    // header chunk; a header that claims 2400 x 2400 pixels of 16-bit RGBA
    // (46 MB of samples) in 40 KB; a palette of 16 colours for indices up
    // to 255.
    {"cut.png", [](const Fixtures&, const std::string& p) { writeCut(p, kSample + "/fixed.png"); }},
    {"crc.png",
     [](const Fixtures&, const std::string& p) {
       std::string crc = readFile(kSample + "/fixed.png");
       const size_t idat = chunkAt(crc, "IDAT");
       crc[idat + 8 + chunkLength(crc, idat)] ^= 0x01;
       writeText(p, crc);
     }},
    {"text_crc.png",
     [](const Fixtures&, const std::string& p) {
       const std::string png = readFile(kSample + "/fixed.png");
       const std::string note = std::string("\0\0\0\x0btEXtNote\0hello!", 19) + "\x12\x34\x56\x78";
       writeText(p, png.substr(0, 33) + note + png.substr(33));
     }},
    {"larger_than_its_file.png",
     [](const Fixtures&, const std::string& p) {
       const std::string rgba16 = bigEndian32(2400) + bigEndian32(2400) + std::string("\x10\x06\0\0\0", 5);
       writeText(p, withChunkData(readFile(kSample + "/fixed.png"), "IHDR", rgba16));
     }},
    {"short_palette.png",
     [](const Fixtures& f, const std::string& p) {
       const std::string png = readFile(f / "palette.png");
       writeText(p, withChunkData(png, "PLTE", png.substr(chunkAt(png, "PLTE") + 8, 16 * 3)));
     }},

    // Flat images: of ample size, too small for the engine, too large for
    // the device. Middle blocks of the pair: 100 px (too small for any
    // keypoint), 140 px (the fixed one has none), 150 px (too few for a
    // pose).
    {"flat.pgm", [](const Fixtures&, const std::string& p) { writeFlatPgm(p, 256, 256, 128); }},
    {"tiny.pgm", [](const Fixtures&, const std::string& p) { writeFlatPgm(p, 4, 4, 128); }},
    // Sizes that the engine does not take, said from the header: a 5 x 5
    // PNG, a PNG that claims 9000 x 9000 pixels and a 35-byte GIF whose
    // canvas is 20000 x 20000 pixels with one frame of one pixel.
    {"5x5.png", [](const Fixtures&, const std::string& p) { writePng(p, block(sample(kFixed), 100, 100, 5, 5)); }},
    // The largest image of 2590 columns that every device holds: 6710690
    // pixels of the 6710886 that one 128 MiB binding holds at 20 bytes each.
    {"largest.pgm", [](const Fixtures&, const std::string& p) { writeFlatPgm(p, 2590, 2591, 128); }},
    {"9000.png",
     [](const Fixtures&, const std::string& p) { writeText(p, withSize(readFile(kSample + "/fixed.png"), 9000, 9000)); }},
    {"canvas.gif",
     [](const Fixtures&, const std::string& p) {
       const char gif[] = "GIF89a\x20\x4e\x20\x4e\x80\0\0" "\0\0\0\xff\xff\xff"  // canvas, 2 colours
                          ",\0\0\0\0\x01\0\x01\0\0" "\x02\x02\x4c\x01\0" ";";   // one pixel, its data
       writeText(p, std::string(gif, sizeof gif - 1));
     }},
    {"wide.pgm", [](const Fixtures&, const std::string& p) { writeFlatPgm(p, 2100, 700, 128); }},
    {"small_fixed.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kFixed, 110, 100); }},
    {"small_moving.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kMoving, 110, 100); }},
    {"middle_fixed.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kFixed, 90, 140); }},
    {"middle_moving.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kMoving, 90, 140); }},
    {"wider_fixed.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kFixed, 85, 150); }},
    {"wider_moving.pgm", [](const Fixtures&, const std::string& p) { writeBlock(p, kMoving, 85, 150); }},

    // Every listed format: 8-bit copies read as the sample PNG pair, 16-bit
    // copies read as their 16-bit PNG twins.
    {"rgb.png", [](const Fixtures&, const std::string& p) { writePng(p, spread(sample(kFixed), 3)); }},
    {"palette.png", [](const Fixtures&, const std::string& p) { writePng(p, sample(kFixed), true); }},
    {"rgba.png", [](const Fixtures&, const std::string& p) { writePng(p, spread(sample(kMoving), 4)); }},
    {"adam7.png", [](const Fixtures&, const std::string& p) { writePng(p, sample(kMoving), false, true); }},
    {"fixed.bmp", [](const Fixtures&, const std::string& p) { writeStb(p, sample(kFixed)); }},
    {"moving.tga", [](const Fixtures&, const std::string& p) { writeStb(p, sample(kMoving)); }},
    {"fixed_raw.tga", [](const Fixtures&, const std::string& p) { writeStb(p, sample(kFixed), true); }},
    {"fixed.gif", [](const Fixtures&, const std::string& p) { writeGif(p, sample(kFixed)); }},
    {"moving.psd", [](const Fixtures&, const std::string& p) { layouts::writePsdLayout(p, spread(sample(kMoving), 3), {.compression = 1}); }},
    {"fixed.hdr", [](const Fixtures&, const std::string& p) { writeStb(p, sample(kFixed)); }},
    {"fixed.pgm", [](const Fixtures&, const std::string& p) { writePnm(p, sample(kFixed)); }},
    {"moving.ppm", [](const Fixtures&, const std::string& p) { writePnm(p, spread(sample(kMoving), 3)); }},
    {"moving.jpg", [](const Fixtures&, const std::string& p) { writeStb(p, sample(kMoving)); }},
    {"fixed16.png", [](const Fixtures&, const std::string& p) { writePng(p, deep(sample(kFixed), 1)); }},
    {"moving16.png", [](const Fixtures&, const std::string& p) { writePng(p, deep(sample(kMoving), 1)); }},
    {"fixed16.pgm", [](const Fixtures&, const std::string& p) { writePnm(p, deep(sample(kFixed), 1)); }},
    {"moving16.ppm", [](const Fixtures&, const std::string& p) { writePnm(p, deep(sample(kMoving), 3)); }},
    {"fixed16.psd", [](const Fixtures&, const std::string& p) { layouts::writePsdLayout(p, deep(sample(kFixed), 3)); }},
    {"fixed16_rle.psd", [](const Fixtures&, const std::string& p) { layouts::writePsdLayout(p, deep(sample(kFixed), 3), {.compression = 1}); }},
    // Stored layouts that the host's readers turn: a TGA whose rows run
    // right to left, and a Radiance file whose scanlines run bottom-up,
    // beside the same picture stored top-down (gray RGBE values below 1).
    {"moving_right_to_left.tga",
     [](const Fixtures&, const std::string& p) {
       layouts::writeTga(p, sample(kMoving), {.type = 3, .depth = 8, .descriptor = 0x10});
     }},
    {"fixed_rgbe.hdr", [](const Fixtures&, const std::string& p) { layouts::writeHdr(p, grayRgbe(sample(kFixed))); }},
    {"fixed_bottom_up.hdr",
     [](const Fixtures&, const std::string& p) { layouts::writeHdrBottomUp(p, grayRgbe(sample(kFixed))); }},
    // Layouts refused by name, and files with no pixels.
    {"rle8.bmp",
     [](const Fixtures&, const std::string& p) { layouts::writeBmp(p, sample(kFixed), {.bpp = 8, .compression = 1}); }},
    {"rle4.bmp",
     [](const Fixtures&, const std::string& p) {
       layouts::writeBmp(p, levels16(sample(kFixed)), {.bpp = 4, .compression = 2});
     }},
    {"no_rows.bmp",
     [](const Fixtures& f, const std::string& p) {
       writeText(p, readFile(f / "fixed.bmp"));
       layouts::patchLe(p, 22, 0, 4);  // the height
     }},
    {"no_columns.psd", [](const Fixtures&, const std::string& p) { layouts::writePsdNoWidth(p); }},
    {"no_scanlines.hdr", [](const Fixtures&, const std::string& p) { layouts::writeHdrNoScanlines(p); }},
    // A PSD of a colour mode not read.
    {"gray.psd", [](const Fixtures&, const std::string& p) { layouts::writePsdLayout(p, sample(kFixed), {.mode = 1}); }},

    // Every listed format cut short.
    {"cut16.pgm",
     [](const Fixtures& f, const std::string& p) {
       const std::string pgm = readFile(f / "fixed16.pgm");
       writeText(p, pgm.substr(0, pgm.size() - 1000));
     }},
    {"cut_fixed.bmp", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "fixed.bmp"); }},
    {"cut_moving.tga", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "moving.tga"); }},
    {"cut_fixed_raw.tga", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "fixed_raw.tga"); }},
    {"cut_fixed.gif", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "fixed.gif"); }},
    {"cut_moving.jpg", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "moving.jpg"); }},
    {"cut_moving.psd", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "moving.psd"); }},
    {"cut_fixed.hdr", [](const Fixtures& f, const std::string& p) { writeCut(p, f / "fixed.hdr"); }},
};

std::string Fixtures::operator/(const std::string& name) const {
  const auto make = kFixtures.find(name);
  if (make != kFixtures.end() && made_.insert(name).second) make->second(*this, dir_ / name);
  return dir_ / name;
}

const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// A text with its folder names put in: "S/" the sample's folder, "F/" the
// fixtures' (each fixture named is made), "OUT/" the run's output folder.
// A token counts at the start of the text or after a blank or a line's end.
std::string expand(std::string s, const std::string& out) {
  for (const auto& [token, folder] : {std::pair<std::string, std::string>{"S/", kSample + "/"},
                                      {"F/", ""},
                                      {"OUT/", out + "/"}}) {
    for (size_t at = 0; (at = s.find(token, at)) != std::string::npos;) {
      if (at > 0 && s[at - 1] != ' ' && s[at - 1] != '\n') {
        at += token.size();
        continue;
      }
      const size_t end = std::min(s.find_first_of(" \n:", at), s.size());
      const std::string path =
          folder.empty() ? fixtures() / s.substr(at + token.size(), end - at - token.size()) : folder;
      s.replace(at, folder.empty() ? end - at : token.size(), path);
      at += path.size();
    }
  }
  return s;
}

// What the output folder holds before a run: nothing, old outputs, only an
// old overlay, a folder at PREFIX.zip, or the moving image at the overlay's
// name.
enum class Seed { none, oldOutputs, oldOverlay, zipIsFolder, movingAsOverlay };
// Where it lies: a plain folder, a small tmpfs (of `disk_kb`) mounted there
// for the run, a plain folder whose PREFIX.zip may not be replaced, or the
// folder mounted read-only.
enum class Disk { plain, small, lockedZip, readOnly };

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
  // strace's options for the run: failures injected into system calls.
  std::string strace = "";
  // A shell command run while the host writes its outputs: once a
  // temporary output appears, with the first flush to disk held for two
  // seconds. $HOST is the host's process, $OUT its output folder.
  std::string during = "";
  std::string also = "";  // a further part of what the host prints
  // A shell command line that runs the host, where HOST stands for it with
  // its arguments (with the tokens of expand()): to send its standard
  // output somewhere, or give it a limit.
  std::string shell = "";
  // The most memory the host may take (its peak resident set), 0 for no
  // bound: a bound, where the host refuses a size before decoding it.
  int max_rss_mb = 0;
};

// A case is shown by its name.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kPair = {"S/fixed.png", "S/moving.png"};
const std::vector<std::string> kFastPair = {"-s", "F/fast.json", "S/fixed.png", "S/moving.png"};
const std::vector<std::string> kQuickPair = {"-s", "F/quick.json", "S/fixed.png", "S/moving.png"};
const std::string kOld = "r.zip:old r_overlay.png:old";

// A signal while the outputs are written waits for them, then ends the
// host (exit code 128 + the signal's number, as the shell reports it); what
// it printed before reaches standard output, here a file.
HostCase signalWhileWriting(const char* name, int sig) {
  const std::string abbrev = sigabbrev_np(sig);
  return {.name = name,
          .args = kQuickPair,
          .code = 128 + sig,
          .message = "SIG" + abbrev + " came while the outputs were written",
          .leaves = "r.zip:zip r_overlay.png:png",
          .during = "kill -" + abbrev + R"( "$HOST")",
          .also = "pose (moving to fixed"};
}

// A signal sent by a tracer to the thread that writes the outputs, as it
// enters the first flush to disk: it waits for the outputs too.
HostCase signalToTheWriter(const char* name, int sig) {
  const std::string abbrev = sigabbrev_np(sig);
  return {.name = name,
          .args = kQuickPair,
          .code = 128 + sig,
          .message = "SIG" + abbrev + " came while the outputs were written",
          .leaves = "r.zip:zip r_overlay.png:png",
          .seed = Seed::oldOutputs,
          .strace = "-e trace=fsync -e inject=fsync:signal=SIG" + abbrev + ":when=1",
          .also = "pose (moving to fixed"};
}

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
    {"image_empty", {"F/empty.png", "S/moving.png"}, 3, "cannot read image F/empty.png: it is empty", ""},
    {"image_from_dev_null", {"S/fixed.png", "/dev/null"}, 3, "cannot read image /dev/null: it is empty", ""},
    {"image_from_proc", {"/proc/self/status", "S/moving.png"}, 3,
     "cannot read image /proc/self/status: it is not an image in a format this program reads (PNG, JPEG, GIF, BMP, "
     "TGA, binary PGM and PPM, PSD and Radiance HDR)",
     ""},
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
    {"bmp_cut_short", {"F/cut_fixed.bmp", "S/moving.png"}, 3, "cannot read image F/cut_fixed.bmp: it is cut short", ""},
    {"tga_rle_cut_short", {"S/fixed.png", "F/cut_moving.tga"}, 3,
     "cannot read image F/cut_moving.tga: it is cut short", ""},
    {"tga_cut_short", {"F/cut_fixed_raw.tga", "S/moving.png"}, 3,
     "cannot read image F/cut_fixed_raw.tga: it is cut short", ""},
    {"gif_cut_short", {"F/cut_fixed.gif", "S/moving.png"}, 3, "cannot read image F/cut_fixed.gif: it is cut short", ""},
    {"jpeg_cut_short", {"S/fixed.png", "F/cut_moving.jpg"}, 3, "cannot read image F/cut_moving.jpg: it is cut short",
     ""},
    {"psd_cut_short", {"S/fixed.png", "F/cut_moving.psd"}, 3, "cannot read image F/cut_moving.psd: it is cut short",
     ""},
    {"hdr_cut_short", {"F/cut_fixed.hdr", "S/moving.png"}, 3, "cannot read image F/cut_fixed.hdr: it is cut short", ""},
    {"png_palette_index_past_its_end", {"F/short_palette.png", "S/moving.png"}, 3,
     "cannot read image F/short_palette.png: it is corrupt (a pixel's palette index lies past the palette's end)",
     ""},
    {"png_larger_than_its_file", {"F/larger_than_its_file.png", "S/moving.png"}, 3,
     "cannot read image F/larger_than_its_file.png: it is cut short", ""},
    // Layouts the readers do not read, refused by name; files with no pixels.
    {"bmp_rle8", {"F/rle8.bmp", "S/moving.png"}, 3,
     "cannot read image F/rle8.bmp: it is a BMP this program does not read: it is RLE-compressed", ""},
    {"bmp_rle4", {"S/fixed.png", "F/rle4.bmp"}, 3,
     "cannot read image F/rle4.bmp: it is a BMP this program does not read: it is RLE-compressed", ""},
    {"bmp_of_no_rows", {"F/no_rows.bmp", "S/moving.png"}, 3,
     "cannot read image F/no_rows.bmp: it has no pixels: its header gives a size of 320 x 0 px", ""},
    {"psd_of_no_columns", {"F/no_columns.psd", "S/moving.png"}, 3,
     "cannot read image F/no_columns.psd: it has no pixels: its header gives a size of 0 x 24 px", ""},
    {"hdr_of_no_scanlines", {"F/no_scanlines.hdr", "S/moving.png"}, 3,
     "cannot read image F/no_scanlines.hdr: it has no pixels: its header gives a size of 320 x 0 px", ""},
    {"psd_gray", {"F/gray.psd", "S/moving.png"}, 3,
     "cannot read image F/gray.psd: it is a PSD this program does not read: its colour mode is grayscale", ""},
    // Sizes the engine does not take, refused from the header before any
    // pixel is decoded, in little memory.
    {.name = "image_too_small",
     .args = {"F/tiny.pgm", "S/moving.png"},
     .code = 3,
     .message = "cannot read image F/tiny.pgm: it is 4 x 4 px; each side needs at least 8 px",
     .leaves = ""},
    {.name = "png_too_small",
     .args = {"S/fixed.png", "F/5x5.png"},
     .code = 3,
     .message = "cannot read image F/5x5.png: it is 5 x 5 px; each side needs at least 8 px",
     .leaves = "",
     .max_rss_mb = 100},
    // An image as large as every device holds is taken by the engine: the
    // run gets past setting the images, to where the prefix is refused.
    {.name = "image_as_large_as_every_device_holds",
     .args = {"F/largest.pgm", "S/moving.png"},
     .code = 2,
     .message = "which must be valid UTF-8 without '\\' or '..'; choose another prefix",
     .leaves = "",
     .prefix = "OUT/r\xff"},
    {.name = "png_larger_than_the_device_holds",
     .args = {"F/9000.png", "S/moving.png"},
     .code = 3,
     .message = "cannot read image F/9000.png: it is 9000 x 9000 px (81000000 pixels), more than this device holds: ",
     .leaves = "",
     .also = " pixels at most, such as ",
     .max_rss_mb = 1000},
    {.name = "gif_canvas_larger_than_the_device_holds",
     .args = {"F/canvas.gif", "S/moving.png"},
     .code = 3,
     .message = "cannot read image F/canvas.gif: it is 20000 x 20000 px (400000000 pixels), more than this device "
                "holds: ",
     .leaves = "",
     .max_rss_mb = 1000},
    {"settings_missing", {"S/fixed.png", "S/moving.png", "-s", "F/missing.json"}, 3, "cannot open settings", ""},
    // Endless inputs are read up to a bound far above any real file.
    {"settings_endless", {"S/fixed.png", "S/moving.png", "-s", "/dev/zero"}, 3,
     "settings /dev/zero: it is larger than any settings file: 1048576 bytes at most", ""},
    {"truth_endless", {"S/fixed.png", "S/moving.png", "-t", "/dev/zero"}, 3,
     "truth /dev/zero: it is larger than any truth file: 1048576 bytes at most", ""},
    {"settings_unknown", {"S/fixed.png", "S/moving.png", "-s", "F/bad.json"}, 3,
     "settings F/bad.json: it names a setting that does not exist (configure: UnknownSetting)", ""},
    {"settings_not_json", {"S/fixed.png", "S/moving.png", "-s", "F/syntax.json"}, 3,
     "settings F/syntax.json: it is not JSON (configure: SyntaxError)", ""},
    {"settings_after_a_byte_order_mark", {"S/fixed.png", "S/moving.png", "-s", "F/bom.json"}, 3,
     "settings F/bom.json: it begins with a byte order mark, which JSON does not allow", ""},
    {"settings_twice", {"S/fixed.png", "S/moving.png", "-s", "F/twice.json"}, 3,
     "settings F/twice.json: it gives a setting twice (configure: DuplicateField)", ""},
    {"settings_out_of_range", {"S/fixed.png", "S/moving.png", "-s", "F/overflow.json"}, 3,
     "settings F/overflow.json: a setting's value is out of its range (configure: Overflow)", ""},
    {"truth_short", {"S/fixed.png", "S/moving.png", "-t", "F/truth_short.txt"}, 3, "expected nine finite numbers", ""},
    {"truth_token_not_a_number", {"S/fixed.png", "S/moving.png", "-t", "F/truth_typo.txt"}, 3,
     "truth F/truth_typo.txt: \"1.5.3\" is not a number; a number is a whole token between blanks or commas", ""},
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
    {"prefix_output_is_an_input", {"S/fixed.png", "OUT/r_overlay.png"}, 2,
     "OUT/r_overlay.png is the same file as the moving image OUT/r_overlay.png, and an output never replaces an "
     "input",
     "r_overlay.png:png", "OUT/r", Seed::movingAsOverlay},
    {.name = "prefix_in_a_folder_not_to_write_in",
     .args = kPair,
     .code = 2,
     .message = "-o OUT/r: cannot write in the folder ",
     .leaves = "",
     .disk = Disk::readOnly,
     .also = ": Read-only file system"},
    // Registrations that fail say why in words.
    {"no_keypoints_in_flat_images", {"F/flat.pgm", "F/flat.pgm"}, 5,
     "registration failed in detection: no keypoints were found in the fixed image F/flat.pgm\n"
     "tarvik_register: it has no structure where keypoints are looked for: it is blank there",
     ""},
    {"no_keypoints_in_small_images", {"F/small_fixed.pgm", "F/small_moving.pgm"}, 5,
     "no keypoints were found in the moving image F/small_moving.pgm\n"
     "tarvik_register: it is 100 x 100 px, too small: keypoints lie at least 61 px inside each border, where the "
     "descriptor's disk fits, and only in images whose sides exceed 124 px",
     ""},
    {"no_keypoints_in_the_middle_of_an_image", {"F/middle_fixed.pgm", "F/middle_moving.pgm"}, 5,
     "no keypoints were found in the fixed image F/middle_fixed.pgm\n"
     "tarvik_register: keypoints lie at least 61 px inside each border, where the descriptor's disk fits, which "
     "leaves the middle 18 x 18 px of this 140 x 140 px image, and there is too little structure there",
     ""},
    {"no_pose_from_few_keypoints", {"F/wider_fixed.pgm", "F/wider_moving.pgm"}, 5,
     "a pose needs at least four keypoints of each image that match one another\n"
     "tarvik_register: small images give few keypoints: keypoints lie at least 61 px inside each border, which "
     "leaves the middle 28 x 28 px of the 150 x 150 px fixed image",
     ""},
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
    {.name = "outputs_when_the_second_rename_fails",
     .args = kQuickPair,
     .code = 6,
     .message = "cannot write OUT/r.zip: Input/output error",
     .leaves = kOld,
     .seed = Seed::oldOutputs,
     .strace = "-e trace=rename -e inject=rename:error=EIO:when=2",
     .also = "no output written; OUT/r_overlay.png and OUT/r.zip are as they were"},
    {.name = "outputs_without_second_links_when_the_second_rename_fails",
     .args = kQuickPair,
     .code = 6,
     .message = "OUT/r_overlay.png holds the new output; its old contents are lost",
     .leaves = "r.zip:old r_overlay.png:png",
     .seed = Seed::oldOutputs,
     .strace = "-e trace=link,rename -e inject=link:error=EPERM -e inject=rename:error=EIO:when=2",
     .also = "OUT/r.zip is as it was"},
    // A folder that appears at an output's name stays there, and the
    // outputs go back.
    {.name = "outputs_when_a_folder_takes_the_bundles_name",
     .args = kQuickPair,
     .code = 6,
     .message = "cannot write OUT/r.zip: a folder has that name",
     .leaves = "r.zip:dir r_overlay.png:old",
     .seed = Seed::oldOverlay,
     .during = R"(mkdir "$OUT/r.zip" && echo kept > "$OUT/r.zip/note")",
     .also = "no output written; OUT/r_overlay.png and OUT/r.zip are as they were"},
    signalWhileWriting("outputs_finished_before_sigterm_ends_the_program", SIGTERM),
    signalWhileWriting("outputs_finished_before_sigint_ends_the_program", SIGINT),
    signalWhileWriting("outputs_finished_before_sighup_ends_the_program", SIGHUP),
    signalWhileWriting("outputs_finished_before_sigusr1_ends_the_program", SIGUSR1),
    // A signal sent to the writing thread alone, as a tracer or tgkill sends
    // it, also waits for the outputs. Its default action may dump core:
    // the traced run allows none.
    signalToTheWriter("outputs_finished_before_a_sigquit_to_the_writer_ends_the_program", SIGQUIT),
    signalToTheWriter("outputs_finished_before_a_sigxcpu_to_the_writer_ends_the_program", SIGXCPU),
    // SIGXFSZ reports a write past the file-size limit: ignored, the write
    // fails instead, and a signal of its own changes nothing.
    {.name = "outputs_unmoved_by_a_sigxfsz",
     .args = kQuickPair,
     .code = 0,
     .message = "wrote OUT/r_overlay.png and OUT/r.zip",
     .leaves = "r.zip:zip r_overlay.png:png",
     .seed = Seed::oldOutputs,
     .strace = "-e trace=fsync -e inject=fsync:signal=SIGXFSZ:when=1"},
    // A file-size limit met while the outputs are written: the bundle's
    // write is refused, and the outputs go back. (The limit is set once
    // the engine runs: this machine's CPU driver keeps device memory in
    // files, which a limit set before it starts would cover.)
    {.name = "outputs_past_the_file_size_limit",
     .args = kQuickPair,
     .code = 6,
     .message = "cannot write OUT/r.zip: File too large",
     .leaves = kOld,
     .seed = Seed::oldOutputs,
     .during = R"(prlimit --pid "$HOST" --fsize=4096)",
     .also = "no output written; OUT/r_overlay.png and OUT/r.zip are as they were"},
    // The results on standard output are checked as written.
    {.name = "results_to_a_full_device",
     .args = kQuickPair,
     .code = 6,
     .message = "cannot write the results to standard output: No space left on device",
     .leaves = "",
     .prefix = std::nullopt,
     .shell = "HOST > /dev/full"},
    {.name = "results_to_a_closed_pipe",
     .args = kQuickPair,
     .code = 6,
     .message = "cannot write the results to standard output: Broken pipe",
     .leaves = "",
     .prefix = std::nullopt,
     .shell = "{ HOST; echo $? > OUT/../rc; } | true; exit $(cat OUT/../rc)"},
    {.name = "help_to_a_full_device",
     .args = {"--help"},
     .code = 6,
     .message = "cannot write the results to standard output: No space left on device",
     .leaves = "",
     .prefix = std::nullopt,
     .shell = "HOST > /dev/full"},
    {.name = "results_with_settings_through_a_pipe",
     .args = {"-s", "/dev/stdin", "S/fixed.png", "S/moving.png"},
     .code = 0,
     .message = "pose (moving to fixed",
     .leaves = "",
     .prefix = std::nullopt,
     .shell = "cat F/quick.json | HOST"},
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

// Runs the host with its output folder `out` changed for the run, in a
// mount namespace of its own: on a tmpfs of `kb` KiB (the folder is a link
// to the tmpfs, which gets its contents first; what the tmpfs holds after
// the run comes back into the folder), or mounted read-only over itself.
int hostOnOwnMount(const std::vector<std::string>& args, const std::string& out, int kb, std::string* text) {
  ScratchDir dir;
  const std::string script = dir / "disk.sh", disk = dir / "disk";
  fs::create_directory(disk);
  writeFile(script, bytesOf("keep=$1; disk=$2; size=$3; shift 3\n"
                            "if [ \"$size\" = 0 ]; then\n"
                            "  mount --bind \"$keep\" \"$keep\" && mount -o remount,bind,ro \"$keep\" || exit 99\n"
                            "  exec \"$@\"\n"
                            "fi\n"
                            "mount -t tmpfs -o size=${size}k tmpfs \"$disk\" || exit 99\n"
                            "cp -a \"$keep\"/. \"$disk\"/ && rm -rf \"$keep\" && ln -s \"$disk\" \"$keep\" || exit 99\n"
                            "\"$@\"; rc=$?\n"
                            "rm \"$keep\" && mkdir \"$keep\" && cp -a \"$disk\"/. \"$keep\"/ || exit 99\n"
                            "exit $rc\n"));
  return host(args, text, mountNamespace() + "sh " + script + " " + out + " " + disk + " " + std::to_string(kb) + " ");
}

// 1 where strace can trace a program here, with a seccomp filter so that
// only the system calls it names stop the program.
bool straceWorks() {
  static const bool works = runTool("strace -f -qq --seccomp-bpf -o /dev/null -e trace=fsync true 2>/dev/null") == 0;
  return works;
}

// Runs the host under strace with `options`, its standard output and error
// to files, printed after the run; in the background, but with SIGINT and
// SIGQUIT acting (a shell starts background commands with them ignored), and
// with no core dumps. With a `during` command: the first fsync is held for
// two seconds, and the command runs once a temporary output appears in
// `out`, with $HOST the host's process and $OUT `out`. strace's seccomp
// filter, which keeps the other system calls fast, is left out where a
// signal is injected: strace sends that signal only at a stop of its own.
int hostTraced(const std::vector<std::string>& args, const std::string& out, const std::string& options,
               const std::string& during, std::string* text) {
  ScratchDir dir;
  const std::string script = dir / "traced.sh";
  writeFile(script, bytesOf(
                        "pids=$1; out=$2; logs=$3; options=$4; during=$5; shift 5\n"
                        "ulimit -c 0\n"
                        "case $options in *signal=*) filter= ;; *) filter=--seccomp-bpf ;; esac\n"
                        "strace -f -qq $filter -o /dev/null $options env --default-signal=INT,QUIT \\\n"
                        "  sh -c 'echo $$ > \"$0\"; exec \"$@\"' \"$pids\" \"$@\" > \"$logs.out\" 2> \"$logs.err\" &\n"
                        "runner=$!\n"
                        "if [ -n \"$during\" ]; then\n"
                        "  until ls -A \"$out\" | grep -q '^\\.tarvik_register-'; do\n"
                        "    kill -0 $runner 2>/dev/null || break; sleep 0.02\n"
                        "  done\n"
                        "  HOST=$(cat \"$pids\") OUT=$out sh -c \"$during\"\n"
                        "fi\n"
                        "wait $runner; rc=$?\n"
                        "cat \"$logs.out\" \"$logs.err\"\n"
                        "exit $rc\n"));
  const std::string held = during.empty() ? options : "-e trace=fsync -e inject=fsync:delay_enter=2000000:when=1";
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  return host(args, text,
              "sh " + script + " " + (dir / "pid") + " " + out + " " + (dir / "log") + " " + quoted(held) + " " +
                  quoted(during) + " ");
}

class HostRun : public testing::TestWithParam<HostCase> {};

TEST_P(HostRun, Case) {
  const HostCase& r = GetParam();
  ScratchDir dir;
  const std::string out = dir / "out";
  fs::create_directory(out);
  if (r.seed == Seed::oldOutputs || r.seed == Seed::oldOverlay) writeFile(out + "/r_overlay.png", bytesOf(kOldOverlay));
  if (r.seed == Seed::oldOutputs) writeFile(out + "/r.zip", bytesOf(kOldBundle));
  if (r.seed == Seed::zipIsFolder) fs::create_directory(out + "/r.zip");
  if (r.seed == Seed::movingAsOverlay) fs::copy_file(kSample + "/moving.png", out + "/r_overlay.png");
  std::vector<std::string> args;
  for (const std::string& a : r.args) args.push_back(expand(a, out));
  if (r.prefix) args.insert(args.end(), {"-o", expand(*r.prefix, out)});

  std::string text;
  int code = -1;
  const std::string rss = dir / "rss";
  if (r.disk == Disk::small || r.disk == Disk::readOnly) {
    if (mountNamespace().empty()) GTEST_SKIP() << "no file system can be mounted here (no mount namespace)";
    code = hostOnOwnMount(args, out, r.disk == Disk::small ? r.disk_kb : 0, &text);
  } else if (r.disk == Disk::lockedZip) {
    if (runTool("chattr +i '" + out + "/r.zip' 2>/dev/null") != 0)
      GTEST_SKIP() << "this file system keeps no immutable flag";
    code = host(args, &text);
    runTool("chattr -i '" + out + "/r.zip'");
  } else if (!r.strace.empty() || !r.during.empty()) {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace a program here";
    code = hostTraced(args, out, r.strace, r.during, &text);
  } else if (!r.shell.empty()) {
    std::string line = expand(r.shell, out);
    line.replace(line.find("HOST"), 4, "\"$0\" \"$@\"");
    code = host(args, &text, "sh -c '" + line + "' ");
  } else if (r.max_rss_mb > 0) {
    code = host(args, &text, "/usr/bin/time -f %M -o " + rss + " ");
  } else {
    code = host(args, &text);
  }
  EXPECT_EQ(code, r.code) << text;
  EXPECT_NE(text.find(expand(r.message, out)), std::string::npos) << expand(r.message, out) << "\n" << text;
  EXPECT_NE(text.find(expand(r.also, out)), std::string::npos) << expand(r.also, out) << "\n" << text;
  EXPECT_EQ(listing(out), r.leaves) << text;
  if (r.max_rss_mb > 0) {
    EXPECT_LE(std::atoi(readFile(rss).c_str()), r.max_rss_mb * 1024) << "KiB at most";
  }
}

INSTANTIATE_TEST_SUITE_P(ExampleHost, HostRun, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// The pose and score lines of a registration of the quick settings.
std::string poseAndScore(const std::string& fixed, const std::string& moving) {
  std::string out;
  EXPECT_EQ(host({"-q", "-s", fixtures() / "quick.json", fixed, moving}, &out), 0) << out;
  const size_t from = out.find("pose ("), to = out.find('\n', out.find("score "));
  return from == std::string::npos || to == std::string::npos ? out : out.substr(from, to - from);
}

// Files of the listed formats, and the twin they must register as.
struct Twins {
  const char* name;
  std::string twin_fixed, twin_moving;
  std::vector<std::pair<std::string, std::string>> pairs;  // fixed and moving files, with the tokens of expand()
};

// A group is shown by its name.
void PrintTo(const Twins& t, std::ostream* os) { *os << t.name; }

// Each listed format registers as its PNG twin, to the bit: 8-bit gray,
// RGB(A), palette and interlaced PNG, BMP, TGA (RLE and raw), PGM, PPM, GIF
// and PSD as the sample pair; 16-bit PGM, PPM and PSD (raw and RLE,
// big-endian samples) as 16-bit PNG; a Radiance file stored bottom-up with
// a TGA stored right to left as the same pictures stored plainly. The
// groups, each with one registration of its twin, run side by side.
const Twins kTwins[] = {
    {"png", "S/fixed.png", "S/moving.png", {{"F/rgb.png", "F/rgba.png"}, {"F/palette.png", "F/adam7.png"}}},
    {"bmp_tga_psd",
     "S/fixed.png",
     "S/moving.png",
     {{"F/fixed.bmp", "F/moving.tga"}, {"F/fixed_raw.tga", "F/moving.psd"}}},
    {"pnm_gif", "S/fixed.png", "S/moving.png", {{"F/fixed.pgm", "F/moving.ppm"}, {"F/fixed.gif", "S/moving.png"}}},
    {"deep",
     "F/fixed16.png",
     "F/moving16.png",
     {{"F/fixed16.pgm", "F/moving16.ppm"}, {"F/fixed16.psd", "F/moving16.png"}, {"F/fixed16_rle.psd", "F/moving16.png"}}},
    {"turned", "F/fixed_rgbe.hdr", "S/moving.png", {{"F/fixed_bottom_up.hdr", "F/moving_right_to_left.tga"}}},
};

class FormatTwins : public testing::TestWithParam<Twins> {};

TEST_P(FormatTwins, RegisterAlike) {
  const Twins& t = GetParam();
  const std::string twin = poseAndScore(expand(t.twin_fixed, ""), expand(t.twin_moving, ""));
  for (const auto& [fixed, moving] : t.pairs)
    EXPECT_EQ(poseAndScore(expand(fixed, ""), expand(moving, "")), twin) << fixed << " " << moving;
}

INSTANTIATE_TEST_SUITE_P(ExampleHost, FormatTwins, testing::ValuesIn(kTwins),
                         [](const testing::TestParamInfo<Twins>& info) { return std::string(info.param.name); });

// JPEG, which loses detail, and HDR, which is read through a gamma curve,
// register within a pixel of the truth.
TEST(ExampleHost, JpegAndHdrRegisterWithinAPixel) {
  const Fixtures& f = fixtures();
  std::string out;
  ASSERT_EQ(host({"-q", "-s", f / "fast.json", "-t", kSample + "/truth.txt", f / "fixed.hdr", f / "moving.jpg"}, &out),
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

// The usage text lists the formats read word for word as the README does.
TEST(ExampleHost, HelpListsTheFormatsAsTheReadmeDoes) {
  std::string out;
  ASSERT_EQ(host({"--help"}, &out), 0) << out;
  const std::string lead = "Images are read in these formats:\n  ";
  const size_t at = out.find(lead);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t from = at + lead.size();
  const std::string formats = out.substr(from, out.find(".\n", from) - from);
  // The README's lines are wrapped: each run of blanks counts as one.
  std::string readme;
  for (char c : readFile(kSample + "/../../README.md"))
    if (!std::isspace(static_cast<unsigned char>(c)) || (!readme.empty() && readme.back() != ' '))
      readme += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  EXPECT_NE(readme.find("reads two images in these formats: " + formats + " ("), std::string::npos) << formats;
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
// the pose reached, which the host prints, saying that it was interrupted
// and exiting with its own code.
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
  EXPECT_EQ(WEXITSTATUS(status), 7) << out;
  EXPECT_NE(out.find("pose (moving to fixed"), std::string::npos) << out;
  EXPECT_NE(out.find("ascent stopped"), std::string::npos) << out;
  const size_t at = out.rfind("  iterations ");
  ASSERT_NE(at, std::string::npos) << out;
  const int iterations = std::atoi(out.c_str() + at + 13);
  EXPECT_LE(iterations, 8) << out;
  EXPECT_NE(out.find("interrupted: Ctrl-C stopped the climb after iteration " + std::to_string(iterations) +
                     "; the pose is the best it had reached"),
            std::string::npos)
      << out;
}

}  // namespace
