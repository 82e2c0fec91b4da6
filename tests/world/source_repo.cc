/*
 * Builds Git repositories by running the git CLI on pairs of a bare repository and a work clone
 * beside it. After construction, commands go through git(), which supplies the committer identity,
 * and the objects keep just two paths, so all state lives on disk. commit() and tag() push at
 * once. The fixture pushes its first commit that way, then gathers branches, tags and hand-written
 * trees in the work clone until pushAll() sends them together.
 */
#include "world/source_repo.h"

#include <filesystem>
#include <fstream>

#include "world/servers.h"

namespace quorvane::testing {

// With the name "api" this gives ROOT/api.git and ROOT/work-api. Both start on master, so the bare
// repository's HEAD resolves once commit() has pushed there.
SourceRepo::SourceRepo(const std::string& root, const std::string& name)
    : bare_(root + "/" + name + ".git"), work_(root + "/work-" + name) {
  runOrDie({"git", "init", "-q", "--bare", "-b", "master", bare_});
  runOrDie({"git", "init", "-q", "-b", "master", work_});
  runOrDie({"git", "-C", work_, "remote", "add", "origin", bare_});
}

// An empty file cannot be committed this way, because empty content means removal. The commit
// lands on whatever branch is checked out and is pushed to master without force, so it has to be a
// fast-forward.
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
  // Stages the whole work tree, including files a caller wrote there itself; buildFixtureRepo()
  // relies on this for its script and symlink.
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", "change"});
  git({"push", "-q", "origin", "HEAD:refs/heads/master"});
  return gitLine({"rev-parse", "HEAD"});
}

void SourceRepo::tag(const std::string& name) {
  git({"tag", name});
  git({"push", "-q", "origin", "refs/tags/" + name});
}

// The -c options must stand before the subcommand. They let commits and annotated tags work on a
// machine without a configured Git user.
std::string SourceRepo::git(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"git", "-C", work_, "-c", "user.name=Test", "-c",
                                   "user.email=test@example.com"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runOrDie(argv);
}

std::string SourceRepo::gitLine(const std::vector<std::string>& arguments) {
  std::string output = git(arguments);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

void SourceRepo::pushAll() {
  git({"push", "-q", "--force", "origin", "refs/heads/*:refs/heads/*", "refs/tags/*:refs/tags/*"});
}

namespace {

// A tree object that git itself refuses to build, written byte for byte:
// `entries` are "MODE NAME" and an object's hash, already in git's order.
std::string literalTree(SourceRepo& repo,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  // Each entry is its mode and name, a NUL, then the hash in binary: 40 hex digits become 20
  // bytes, "ff" for instance the single byte 255.
  std::string bytes;
  for (const auto& [modeAndName, hash] : entries) {
    bytes += modeAndName;
    bytes += '\0';
    for (std::size_t i = 0; i < hash.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hash.substr(i, 2), nullptr, 16));
    }
  }
  // Inside .git the scratch file stays out of reach of "add -A". The temporary stream closes at
  // the end of its statement, so the bytes are on disk before git reads them.
  std::string file = repo.workTree() + "/.git/literal-tree";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return repo.gitLine({"hash-object", "-t", "tree", "--literally", "-w", file});
}

}  // namespace

FixtureRepo buildFixtureRepo(const std::string& directory) {
  std::filesystem::create_directories(directory);
  SourceRepo repo(directory, "fixture");
  FixtureRepo fixture{repo.bare(), {}};
  auto& hashes = fixture.hashes;
  const std::string work = repo.workTree();

  // commit() can express neither an executable bit nor a symlink, so these two are made
  // beforehand. The link dangles until commit() writes a.yaml.
  std::filesystem::create_directories(work + "/k8s");
  writeFile(work + "/k8s/run.sh", "#!/bin/sh\necho run\n");
  std::filesystem::permissions(work + "/k8s/run.sh", std::filesystem::perms(0755));
  std::filesystem::create_symlink("a.yaml", work + "/k8s/link");
  hashes["first"] = repo.commit({{"k8s/a.yaml", "kind: A\n"},
                                 {"k8s/sub/b.yaml", "kind: B\n"},
                                 {"k8s/sub/deeper/c.yaml", "kind: C\n"},
                                 {"k8s/z.yaml", "kind: Z\n"},
                                 {"k8s-old/old.yaml", "kind: Old\n"},
                                 {"k8s.yaml", "kind: Root\n"},
                                 {"README", "fixture\n"}});
  repo.git({"tag", "v1"});

  // Staged by path instead of through commit(): nothing exists at k8s/vendor in the work tree, so
  // "add -A" would stage the removal of the submodule entry.
  writeFile(work + "/k8s/a.yaml", "kind: A2\n");
  repo.git({"add", "k8s/a.yaml"});
  // A submodule entry: a commit in the tree, which extraction skips.
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1111111111111111111111111111111111111111,k8s/vendor"});
  repo.git({"commit", "-q", "-m", "second"});
  hashes["head"] = repo.gitLine({"rev-parse", "HEAD"});
  repo.git({"tag", "-a", "v2", "-m", "release 2"});
  // For an annotated tag rev-parse gives the hash of the tag object, which differs from the commit
  // in hashes["head"].
  hashes["v2object"] = repo.gitLine({"rev-parse", "v2"});

  repo.git({"checkout", "-q", "-b", "feature/x"});
  writeFile(work + "/k8s/feature.yaml", "kind: Feature\n");
  repo.git({"add", "k8s/feature.yaml"});
  repo.git({"commit", "-q", "-m", "feature"});
  hashes["feature"] = repo.gitLine({"rev-parse", "HEAD"});

  // An orphan branch starts without a parent but keeps the index and files of feature/x. Emptying
  // the index makes those files untracked, and clean then deletes them, so the new commit holds
  // gone.yaml alone.
  repo.git({"checkout", "-q", "--orphan", "gone"});
  repo.git({"rm", "-rfq", "--cached", "."});
  repo.git({"clean", "-fdxq"});
  std::filesystem::create_directories(work + "/k8s");
  writeFile(work + "/k8s/gone.yaml", "kind: Gone\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "gone"});
  hashes["orphan"] = repo.gitLine({"rev-parse", "HEAD"});
  repo.git({"tag", "kept"});
  // The branch can be deleted once it is no longer checked out. The tag made before keeps its
  // commit reachable, so pushAll() still sends it.
  repo.git({"checkout", "-qf", "master"});
  repo.git({"branch", "-qD", "gone"});

  auto blob = [&](const std::string& text) {
    writeFile(work + "/.git/literal-blob", text);
    return repo.gitLine({"hash-object", "-w", work + "/.git/literal-blob"});
  };
  const std::string evil = blob("kind: Evil\n");
  const std::string ok = blob("kind: Ok\n");
  // Trees are built from the inside out, since each needs the hash of its child. The commit gets
  // its branch through update-ref, so the ".." entry is never checked out here.
  std::string inner = literalTree(repo, {{"100644 x.yaml", evil}});
  std::string k8s = literalTree(repo, {{"40000 ..", inner}, {"100644 ok.yaml", ok}});
  std::string root = literalTree(repo, {{"40000 k8s", k8s}});
  hashes["dotdot"] = repo.gitLine({"commit-tree", "-m", "dotdot", root});
  repo.git({"update-ref", "refs/heads/evil-dotdot", hashes["dotdot"]});

  inner = literalTree(repo, {{"100644 config", evil}});
  k8s = literalTree(repo, {{"100644 ok.yaml", ok}});
  root = literalTree(repo, {{"40000 .GIT", inner}, {"40000 k8s", k8s}});
  hashes["dotgit"] = repo.gitLine({"commit-tree", "-m", "dotgit", root});
  repo.git({"update-ref", "refs/heads/evil-dotgit", hashes["dotgit"]});

  repo.pushAll();
  return fixture;
}

}  // namespace quorvane::testing
