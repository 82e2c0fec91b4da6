#include "support/source_repo.h"

#include <filesystem>

#include "support/servers.h"

namespace quorvane::testing {

SourceRepo::SourceRepo(const std::string& root, const std::string& name)
    : bare_(root + "/" + name + ".git"), work_(root + "/work-" + name) {
  // Both repositories name master explicitly, so the caller's init.defaultBranch has no effect and
  // the bare HEAD matches the branch that commit() pushes.
  runOrDie({"git", "init", "-q", "--bare", "-b", "master", bare_});
  runOrDie({"git", "init", "-q", "-b", "master", work_});
  runOrDie({"git", "-C", work_, "remote", "add", "origin", bare_});
}

std::string SourceRepo::commit(const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    std::string full = work_ + "/" + path;
    if (content.empty()) {
      std::filesystem::remove(full);
    } else {
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      writeFile(full, content);
    }
  }
  runOrDie({"git", "-C", work_, "add", "-A"});
  runOrDie({"git", "-C", work_, "-c", "user.name=Test", "-c", "user.email=test@example.com",
            "commit", "-q", "--allow-empty", "-m", "change"});
  runOrDie({"git", "-C", work_, "push", "-q", "origin", "HEAD:refs/heads/master"});
  return runOrDie({"git", "-C", work_, "rev-parse", "HEAD"}).substr(0, 40);
}

void SourceRepo::tag(const std::string& name) {
  runOrDie({"git", "-C", work_, "tag", name});
  runOrDie({"git", "-C", work_, "push", "-q", "origin", "refs/tags/" + name});
}

std::string SourceRepo::git(const std::vector<std::string>& arguments) {
  // The identity comes with each command, so commits and annotated tags work under a HOME without
  // Git configuration. These options must stand before the subcommand.
  std::vector<std::string> argv = {"git", "-C", work_, "-c", "user.name=Test", "-c",
                                   "user.email=test@example.com"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runOrDie(argv);
}

}  // namespace quorvane::testing
