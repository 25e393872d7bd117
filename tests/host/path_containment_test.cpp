// The folder tests the engines and the shell share: below a folder (not the folder itself), and at or
// below it, by the names written once "." and ".." are folded.
#include <gtest/gtest.h>

#include "host/path_containment.hpp"

namespace {

TEST(PathContainment, BelowAndAtOrBelowByTheNamesWritten) {
  struct Case {
    const char* path;
    const char* folder;
    bool below;
    bool at_or_below;
  };
  const Case cases[] = {
      {"/out/a.flac", "/out", true, true},
      {"/out/x/y/a.flac", "/out/", true, true},
      {"/out", "/out", false, true},
      {"/out/", "/out", false, true},
      {"/out/.", "/out", false, true},
      {"/outside/a.flac", "/out", false, false},  // a name that only starts like the folder's
      {"/out/../etc/passwd", "/out", false, false},
      {"/out/x/../a.flac", "/out", true, true},
      {"/", "/out", false, false},
      {"relative/a.flac", "/out", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(host::lies_below(c.path, c.folder), c.below);
    EXPECT_EQ(host::lies_at_or_below(c.path, c.folder), c.at_or_below);
  }
}

}  // namespace
