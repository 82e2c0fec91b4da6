// The one builder of Git repositories for tests to serve: a bare repository
// `NAME.git` below a root directory, with a work clone beside it to commit
// from with the git CLI; and the fixture repository of the checkout tests,
// built with it. A git failure ends the test program (see runOrDie).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvane::testing {

class SourceRepo {
 public:
  // Creates ROOT/NAME.git (bare, HEAD on master) and ROOT/work-NAME.
  SourceRepo(const std::string& root, const std::string& name);

  // Commits `files` (path -> content; empty content removes the file) on
  // master and pushes; returns the new commit's hash.
  std::string commit(const std::map<std::string, std::string>& files);

  // Tags the last commit (a lightweight tag) and pushes the tag.
  void tag(const std::string& name);

  // Runs git with `arguments` in the work clone (committing as a test
  // user); returns its standard output.
  std::string git(const std::vector<std::string>& arguments);
  // git(arguments) without its final line feed: for rev-parse and the like.
  std::string gitLine(const std::vector<std::string>& arguments);

  // Pushes every branch and tag of the work clone, by force.
  void pushAll();

  // ROOT/NAME.git and ROOT/work-NAME.
  const std::string& bare() const { return bare_; }
  const std::string& workTree() const { return work_; }

 private:
  std::string bare_;
  std::string work_;
};

// The fixture repository the checkout tests clone: the bare repository
// `path` and the hashes of the commits and objects the tests name:
//   first     master's first commit (lightweight tag v1)
//   head      master's head (annotated tag v2, whose tag object is v2object)
//   feature   head of the branch feature/x
//   orphan    a commit that no branch reaches any more, only the tag kept
//   dotdot    head of evil-dotdot: its tree holds k8s/../x.yaml
//   dotgit    head of evil-dotgit: its tree holds .GIT/config
// Layout of master: README, k8s-old/old.yaml, k8s.yaml, k8s/a.yaml,
// k8s/link -> a.yaml, k8s/run.sh (executable), k8s/sub/b.yaml,
// k8s/sub/deeper/c.yaml, k8s/z.yaml; from head on also a submodule entry
// k8s/vendor.
struct FixtureRepo {
  std::string path;
  std::map<std::string, std::string> hashes;
};
// Builds it as `directory`/fixture.git.
FixtureRepo buildFixtureRepo(const std::string& directory);

}  // namespace quorvane::testing
