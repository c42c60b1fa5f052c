// Splits a WGSL text into top-level declarations and keeps those an entry
// point reaches. The split needs no full parser: at module scope every
// declaration ends with a ';' or with the '}' that closes its body (and its
// optional ';'), comments aside. Names are matched as identifier tokens, so a
// member or a local variable that shares a declaration's name keeps that
// declaration too: the result may hold more than needed, never less.
#include "gpu/wgsl.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace gpu::wgsl {
namespace {

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

struct Decl {
  size_t begin = 0, end = 0;        // the declaration's bytes, leading comments included
  std::string_view name;            // empty for a directive or an assertion
  bool function = false;
  std::vector<std::string_view> uses;  // every identifier token but the name
  bool code = false;                // holds anything but white space and comments
};

// Walks the text once, cutting it into declarations and collecting their
// identifier tokens. False when the text does not split.
bool split(std::string_view t, std::vector<Decl>& out) {
  Decl cur;
  int depth = 0;
  bool name_next = false;  // the previous keyword names a declaration
  int angle = 0;           // inside var<...> before the name
  size_t i = 0;
  auto close = [&](size_t end) {
    cur.end = end;
    out.push_back(std::move(cur));
    cur = Decl{};
    cur.begin = end;
    name_next = false;
    angle = 0;
  };
  while (i < t.size()) {
    const char c = t[i];
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      // Block comments nest in WGSL.
      int level = 0;
      while (i < t.size()) {
        if (t.compare(i, 2, "/*") == 0) {
          ++level;
          i += 2;
        } else if (t.compare(i, 2, "*/") == 0) {
          i += 2;
          if (--level == 0) break;
        } else {
          ++i;
        }
      }
      if (level != 0) return false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    cur.code = true;
    if (identStart(c)) {
      const size_t s = i;
      while (i < t.size() && identChar(t[i])) ++i;
      const std::string_view word = t.substr(s, i - s);
      if (depth == 0 && cur.name.empty() && name_next && angle == 0) {
        cur.name = word;
        name_next = false;
        continue;
      }
      if (depth == 0 && cur.name.empty() && !name_next &&
          (word == "fn" || word == "struct" || word == "alias" || word == "const" || word == "override" ||
           word == "var")) {
        name_next = true;
        cur.function = word == "fn";
        continue;
      }
      cur.uses.push_back(word);
      continue;
    }
    if (c >= '0' && c <= '9') {
      // A number with its suffix (1u, 0x1Fu, 2.5e3f): its letters name nothing.
      while (i < t.size() && (identChar(t[i]) || t[i] == '.')) ++i;
      continue;
    }
    ++i;
    if (depth == 0 && name_next && cur.name.empty()) {
      if (c == '<') ++angle;
      if (c == '>') --angle;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth < 0) return false;
      if (depth == 0) {
        size_t j = i;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j < t.size() && t[j] == ';') i = j + 1;
        close(i);
      }
    } else if (c == ';' && depth == 0) {
      close(i);
    }
  }
  if (depth != 0) return false;
  cur.end = t.size();
  out.push_back(std::move(cur));
  return true;
}

}  // namespace

std::string reachable(std::string_view text, std::string_view entry) {
  std::vector<Decl> decls;
  if (!split(text, decls)) return {};
  std::unordered_map<std::string_view, std::vector<size_t>> named;
  for (size_t k = 0; k < decls.size(); ++k)
    if (!decls[k].name.empty()) named[decls[k].name].push_back(k);

  std::vector<char> keep(decls.size(), 0);
  std::vector<size_t> todo;
  bool found = false;
  for (size_t k = 0; k < decls.size(); ++k) {
    const Decl& d = decls[k];
    const bool is_entry = d.function && d.name == entry;
    found |= is_entry;
    // Directives and assertions stay, and so does what they name.
    if (is_entry || (d.name.empty() && d.code)) {
      keep[k] = 1;
      todo.push_back(k);
    }
  }
  if (!found) return {};
  while (!todo.empty()) {
    const size_t k = todo.back();
    todo.pop_back();
    for (std::string_view use : decls[k].uses) {
      auto it = named.find(use);
      if (it == named.end()) continue;
      for (size_t n : it->second)
        if (!keep[n]) {
          keep[n] = 1;
          todo.push_back(n);
        }
    }
  }
  std::string out;
  for (size_t k = 0; k < decls.size(); ++k)
    if (keep[k]) out.append(text.substr(decls[k].begin, decls[k].end - decls[k].begin));
  out.push_back('\n');
  return out;
}

}  // namespace gpu::wgsl
