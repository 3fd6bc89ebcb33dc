// The repository watcher's decisions on released batches: which paths are git's own noise, which
// are changes at once, and which must be asked about with git's ignore rules.

#include "workspace/watch/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace workspace::watch {
namespace workspace_watch_filter_test {
namespace {

namespace fs = std::filesystem;

// An ordinary repository (git folder inside the working tree) and a linked worktree of it.
const Folders plain{"/r/app", "/r/app/.git", "/r/app/.git"};
// The working tree, its git folder and the common folder, in that order. A linked worktree's git
// folder sits under the main repository's "worktrees", while plain uses one folder for both.
const Folders linked{"/r/wt", "/r/app/.git/worktrees/wt", "/r/app/.git"};

// "quiet", "change", or the paths to ask about joined by ",".
std::string describe(const Verdict& verdict) {
  if (std::holds_alternative<Quiet>(verdict)) return "quiet";
  if (std::holds_alternative<Change>(verdict)) return "change";
  std::string out = "ask:";
  // "ask:" is four characters, so a comma is added only once a first path follows it.
  for (const auto& path : std::get<AskIgnored>(verdict).paths) out += (out.size() > 4 ? "," : "") + path.string();
  return out;
}

// A pointer lets the cases share the plain and linked folder sets without copying them.
struct JudgeCase {
  const char* name;
  const Folders* folders;
  Batch batch;
  std::string expected;
};

// Lock files, anything under "objects", and names that begin with "tmp_" at the git folder's top
// are quiet. Other git paths, and paths outside every folder, are changes. Working-tree paths are
// asked about, relative to the tree and each once in the order first seen. A single change
// overrides any questions collected so far.
TEST(Judge, SortsPathsIntoNoiseChangesAndQuestions) {
  const std::vector<JudgeCase> cases = {
      {"index lock alone", &plain, {{"/r/app/.git/index.lock"}}, "quiet"},
      {"any git lock file", &plain, {{"/r/app/.git/refs/heads/main.lock"}, {"/r/app/.git/HEAD.lock"}}, "quiet"},
      {"new objects", &plain, {{"/r/app/.git/objects/ab/cdef"}, {"/r/app/.git/objects/pack/tmp_pack_x"}}, "quiet"},
      {"temporary git file", &plain, {{"/r/app/.git/tmp_obj_1"}}, "quiet"},
      {"tmp_ further in the name is no temporary file", &plain, {{"/r/app/.git/a_tmp_b"}}, "change"},
      {"a name that only begins with objects", &plain, {{"/r/app/.git/objectsX"}}, "change"},
      {"objects deeper than the first component", &plain, {{"/r/app/.git/refs/objects/x"}}, "change"},
      {"HEAD", &plain, {{"/r/app/.git/HEAD"}}, "change"},
      {"index", &plain, {{"/r/app/.git/index"}}, "change"},
      {"a ref", &plain, {{"/r/app/.git/refs/heads/topic"}}, "change"},
      {"the git folder itself", &plain, {{"/r/app/.git"}}, "change"},
      {"the repository folder itself", &plain, {{"/r/app"}}, "change"},
      {"a path outside every watched folder", &plain, {{"/r/elsewhere/x"}}, "change"},
      {"a sibling whose name extends the repository's", &plain, {{"/r/app2/x"}}, "change"},
      {"working-tree paths in order, each once", &plain,
       {{"/r/app/b.txt"}, {"/r/app/build/x.o", "/r/app/a.txt"}, {"/r/app/b.txt"}}, "ask:b.txt,build/x.o,a.txt"},
      {"a git change wins over paths collected before it", &plain,
       {{"/r/app/a.txt"}, {"/r/app/.git/HEAD"}}, "change"},
      {"noise does not hide working-tree paths", &plain,
       {{"/r/app/.git/index.lock"}, {"/r/app/src/main.c"}}, "ask:src/main.c"},
      {"a file named like a git folder in the tree", &plain, {{"/r/app/src/.git"}}, "ask:src/.git"},
      {"events without paths", &plain, {{}, {}}, "quiet"},
      {"nothing", &plain, {}, "quiet"},
      {"worktree HEAD in its own git folder", &linked, {{"/r/app/.git/worktrees/wt/HEAD"}}, "change"},
      {"objects of the worktree's git folder", &linked, {{"/r/app/.git/worktrees/wt/objects/x"}}, "quiet"},
      {"main repository's refs", &linked, {{"/r/app/.git/refs/heads/main"}}, "change"},
      {"main repository's objects", &linked, {{"/r/app/.git/objects/pack/p.pack"}}, "quiet"},
      {"main repository's index lock", &linked, {{"/r/app/.git/index.lock"}}, "quiet"},
      {"main repository's working files are outside", &linked, {{"/r/app/README.md"}}, "change"},
      {"the worktree's own files", &linked, {{"/r/wt/README.md"}}, "ask:README.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(judge(*c.folders, c.batch)), c.expected) << c.name;
}

// Matching is by whole components: "/a/bc" is not in "/a/b", a trailing slash on the folder
// changes nothing, and "/" holds every path.
TEST(Inside, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/a/b/c", "/a/b/", true}, {"/x/b/c", "/a/b", false}, {"/a/b", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// A git folder inside the working tree is covered by watching the tree. A worktree nested in the
// main tree still lists both git folders, since neither lies inside "/r/app/.wt/x". The last case
// shows that "/r/c.git" does not count as inside "/r/c".
TEST(Roots, WatchOnlyTheGitFoldersOutsideTheWorkingTree) {
  struct Case {
    const char* name;
    Folders folders;
    std::vector<fs::path> roots;
  };
  const std::vector<Case> cases = {
      {"ordinary repository", plain, {"/r/app"}},
      {"linked worktree", linked, {"/r/wt", "/r/app/.git/worktrees/wt", "/r/app/.git"}},
      {"separate git folder", {"/r/app", "/r/store/app.git", "/r/store/app.git"}, {"/r/app", "/r/store/app.git"}},
      {"worktree inside the main working tree", {"/r/app/.wt/x", "/r/app/.git/worktrees/x", "/r/app/.git"},
       {"/r/app/.wt/x", "/r/app/.git/worktrees/x", "/r/app/.git"}},
      {"common folder holding the git folder's name as a prefix only",
       {"/r/wt", "/r/c.git/worktrees/wt", "/r/c"}, {"/r/wt", "/r/c.git/worktrees/wt", "/r/c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(roots(c.folders), c.roots) << c.name;
}

// The .gitignore files count at any depth of the working tree and on either path of a rename, and
// info/exclude counts in the common folder. A name that only ends in ".gitignore" does not count,
// and neither does a .gitignore inside the git folder.
TEST(IgnoreRules, AreTouchedByGitignoreFilesAndExcludes) {
  struct Case {
    const char* name;
    const Folders* folders;
    Batch batch;
    bool touched;
  };
  const std::vector<Case> cases = {
      {"top .gitignore", &plain, {{"/r/app/.gitignore"}}, true},
      {"nested .gitignore", &plain, {{"/r/app/src/deep/.gitignore"}}, true},
      {"renamed onto .gitignore", &plain, {{"/r/app/x.tmp", "/r/app/.gitignore"}}, true},
      {"info/exclude", &plain, {{"/r/app/.git/info/exclude"}}, true},
      {"the common folder's info/exclude", &linked, {{"/r/app/.git/info/exclude"}}, true},
      {"a file that only ends like one", &plain, {{"/r/app/my.gitignore"}}, false},
      {"a .gitignore inside the git folder", &plain, {{"/r/app/.git/.gitignore"}}, false},
      {"other files", &plain, {{"/r/app/a.txt"}, {"/r/app/.git/HEAD"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(touches_ignore_rules(*c.folders, c.batch), c.touched) << c.name;
}

// Normalisation is lexical: "x/.." cancels out without touching the disk, and the root keeps its
// one slash.
TEST(Normal, DropsTrailingSeparatorsAndDots) {
  EXPECT_EQ(normal("/r/app/"), fs::path("/r/app"));
  EXPECT_EQ(normal("/r/./app/x/.."), fs::path("/r/app"));
  EXPECT_EQ(normal("/"), fs::path("/"));
}

}  // namespace
}  // namespace workspace_watch_filter_test
}  // namespace workspace::watch
