// A Git repository for tests to serve: a bare repository `NAME.git` below a
// root directory, with a work clone beside it to commit from with the git CLI.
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

  // Runs git with `arguments` in the work clone; returns its standard output.
  std::string git(const std::vector<std::string>& arguments);

 private:
  std::string bare_;
  std::string work_;
};

}  // namespace quorvane::testing
