// Running the real readers of the exported files (Python's zipfile, unzip,
// teem's unu) from a test: a scratch folder, whole-file reads and writes,
// and a command's standard output.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with the object.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whether a program is found on the search path.
inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The first of the given program names found on the search path, or "".
inline std::string findTool(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (haveTool(n)) return n;
  return "";
}

// Python (the system's own first: a version manager's shim starts slowly)
// and teem's unu (named teem-unu by Debian).
inline std::string python() { return findTool({"/usr/bin/python3", "python3"}); }
inline std::string unu() { return findTool({"teem-unu", "unu"}); }

// Runs a shell command; returns its exit status and its standard output.
inline int runTool(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The archive of tvk_export_warp read by Python's zipfile: every member's
// CRC checked (testzip), the members extracted into `dir`, and one line per
// member "<name> <compress type> <size>" in archive order. Empty when the
// archive is refused.
inline std::string pythonUnzip(const std::string& archive, const std::string& dir) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size)\n"
      "z.extractall(sys.argv[2])\n";
  std::string out;
  const int rc = runTool(python() + " -c '" + script + "' '" + archive + "' '" + dir + "' 2>&1", &out);
  return rc == 0 ? out : std::string();
}

// Event lines read by Python's strict JSON reader (no NaN or Infinity
// tokens): per line its "kind" and its member names, "kind:a,b,c". Empty
// when a line is refused or python3 is missing.
inline std::string pythonJsonMembers(const std::string& lines) {
  ScratchDir dir;
  writeFile(dir / "events.jsonl", std::vector<uint8_t>(lines.begin(), lines.end()));
  const std::string script =
      "import sys, json\n"
      "def bad(c): raise ValueError(c)\n"
      "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  o = json.loads(l, parse_constant=bad)\n"
      "  print(o[\"kind\"] + \":\" + \",\".join(o.keys()))\n";
  std::string out;
  if (python().empty()) return "";
  const int rc = runTool(python() + " -c '" + script + "' '" + (dir / "events.jsonl") + "' 2>&1", &out);
  return rc == 0 ? out : std::string();
}

}  // namespace testsupport
