// What an entry point reaches in a module text: the declarations it names,
// directly, through other declarations or in its attributes, with the
// directives; nothing else. Texts that do not split, or that lack the entry
// point, give nothing, so that the whole text is built.
#include <gtest/gtest.h>

#include <string>

#include "gpu/wgsl.h"

namespace {

using gpu::wgsl::reachable;

// Two entry points over shared helpers, with a declaration of every kind.
constexpr const char* kModule = R"(enable f16;
// Header comment { with a brace.
struct U { n: u32, scale: f32 }
struct Unused { x: u32 }
alias V4 = vec4<f32>;
const WG: u32 = 64u;
const K: u32 = 3u;  /* a /* nested */ comment } */
const LONELY: f32 = 2.0;
const_assert K < 4u;
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read_write> data: array<f32>;
@group(0) @binding(2) var<storage, read_write> other: array<V4>;
var<workgroup> red: array<f32, WG>;

fn twice(x: f32) -> f32 { return 2.0 * x; }
fn helper(i: u32) -> f32 {
  if (i < u.n) { return twice(data[i]); }
  return 0.0;
}
fn unused_fn() -> f32 { return LONELY; }

@compute @workgroup_size(WG)
fn first(@builtin(local_invocation_index) l: u32) {
  red[l] = helper(l) * u.scale;
  data[l] = red[l] + 1.5e2f + f32(0x1Fu);
}

@compute @workgroup_size(1)
fn second() {
  other[0] = V4(unused_fn());
}
)";

struct Case {
  const char* entry;
  std::vector<const char*> kept;
  std::vector<const char*> dropped;
};

TEST(WgslReachable, KeepsWhatTheEntryReachesAndDropsTheRest) {
  const Case cases[] = {
      {"first",
       {"enable f16;", "struct U", "const WG", "const K", "const_assert", "var<uniform> u", "binding(1)",
        "var<workgroup> red", "fn twice", "fn helper", "fn first", "// Header comment"},
       {"struct Unused", "alias V4", "const LONELY", "binding(2)", "fn unused_fn", "fn second"}},
      {"second",
       {"enable f16;", "alias V4", "const LONELY", "const K", "binding(2)", "fn unused_fn", "fn second"},
       {"struct U", "const WG", "var<uniform>", "binding(1)", "var<workgroup>", "fn helper", "fn first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string out = reachable(kModule, c.entry);
    ASSERT_FALSE(out.empty());
    for (const char* k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k;
    for (const char* d : c.dropped) EXPECT_EQ(out.find(d), std::string::npos) << d;
  }
  // Declarations keep their order and their text.
  const std::string out = reachable(kModule, "first");
  EXPECT_LT(out.find("fn twice"), out.find("fn helper"));
  EXPECT_NE(out.find("const K: u32 = 3u;"), std::string::npos);
}

TEST(WgslReachable, NothingWhenTheTextDoesNotSplitOrLacksTheEntry) {
  const struct {
    const char* text;
    const char* entry;
  } cases[] = {
      {kModule, "missing"},
      {kModule, "WG"},  // a constant, not a function
      {"fn main() { if (true) { }", "main"},
      {"fn main() { } }", "main"},
      {"fn main() { } /* open /* nested */", "main"},
      {"", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(reachable(c.text, c.entry), "") << c.text;
}

}  // namespace
