#include "git/checkout.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "git/handles.h"
#include "git/checkout_paths.h"
#include "support/descriptor.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

// The steps of a clone after its references exist: an empty remote fails, and
// the remote's HEAD branch becomes the local branch that HEAD names, set to
// track its remote branch.
Result<void> finishClone(git_repository* repository, const RemoteSnapshot& snapshot) {
  if (snapshot.refs.empty()) return fail("remote repository is empty");
  // A remote HEAD that names no branch leaves HEAD unborn, as nothing asks for it.
  constexpr std::string_view kHeads = "refs/heads/";
  const std::string& localName = snapshot.headBranch;
  if (!localName.starts_with(kHeads)) return {};
  std::string branch = localName.substr(kHeads.size());
  git_oid target;
  std::string trackingName = "refs/remotes/origin/" + branch;
  if (git_reference_name_to_id(&target, repository, trackingName.c_str()) != 0) {
    git_error_clear();
    return {};
  }
  git_reference* rawLocal = nullptr;
  if (git_reference_create(&rawLocal, repository, localName.c_str(), &target, 1, "clone") != 0) {
    return gitFailure();
  }
  ReferenceHandle local(rawLocal);
  std::string upstream = "origin/" + branch;
  if (git_branch_set_upstream(local.get(), upstream.c_str()) != 0) return gitFailure();
  if (git_repository_set_head(repository, localName.c_str()) != 0) return gitFailure();
  return {};
}

// The remote "origin" of a clone, recorded with the URL without its password.
Result<void> addOrigin(git_repository* repository, const RemoteAddress& address) {
  git_remote* rawRemote = nullptr;
  if (git_remote_create(&rawRemote, repository, "origin", address.recorded.c_str()) != 0) {
    return gitFailure();
  }
  git_remote_free(rawRemote);
  return {};
}

// Fetches every branch and tag of `address` into `repository` as the remote
// "origin", then makes the remote's HEAD branch the local branch HEAD names.
// The transfer gives up when the server sends nothing for `stallTimeout`.
Result<void> fetchOrigin(git_repository* repository, const RemoteAddress& address,
                         std::chrono::seconds stallTimeout) {
  if (Result<void> added = addOrigin(repository, address); !added) return added;
  auto snapshot = fetchRefs(repository, address, {"+refs/heads/*:refs/remotes/origin/*"}, true,
                            stallTimeout, {});
  if (!snapshot) return fail(snapshot.error().message);
  return finishClone(repository, *snapshot);
}

Result<CommitHandle> findCommit(git_repository* repository, const std::string& ref) {
  git_oid id;
  if (ref.size() >= 5 && ref.starts_with("refs/")) {
    git_reference* rawReference = nullptr;
    if (git_reference_lookup(&rawReference, repository, ref.c_str()) != 0) return gitFailure();
    ReferenceHandle reference(rawReference);
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return fail("reference '" + ref + "' is symbolic, not a commit");
    id = *target;
  } else {
    // Hashes are compared as text: only the full lower-case form names a commit.
    if (!isFullHash(ref) || git_oid_fromstr(&id, ref.c_str()) != 0) {
      return fail("Could not find commit");
    }
    git_object* rawObject = nullptr;
    if (git_object_lookup(&rawObject, repository, &id, GIT_OBJECT_ANY) != 0) {
      git_error_clear();
      return fail("Could not find commit");
    }
    ObjectHandle object(rawObject);
    if (git_object_type(object.get()) != GIT_OBJECT_COMMIT) return fail("Could not find commit");
  }
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repository, &id) != 0) return gitFailure();
  return CommitHandle(rawCommit);
}

// A failed step of a checkout from prefetched objects; `damaged` when it
// failed because an object could not be read, so that a fresh fetch may
// succeed.
struct CheckoutFailure {
  Error error;
  bool damaged = false;
};
using Checked = std::unexpected<CheckoutFailure>;

Checked damage() { return Checked(CheckoutFailure{Error{gitErrorText()}, true}); }
Checked refusal(Error error) { return Checked(CheckoutFailure{std::move(error), false}); }

// The commits that the snapshot's branches and tags reach directly: their
// targets, annotated tags peeled. Targets that are no commits are left out.
std::expected<std::vector<git_oid>, CheckoutFailure> snapshotTips(git_odb* odb,
                                                                   const RemoteSnapshot& snapshot) {
  std::vector<git_oid> tips;
  for (const AdvertisedRef& ref : snapshot.refs) {
    git_oid id;
    const std::string& hash = ref.peeled.empty() ? ref.target : ref.peeled;
    if (git_oid_fromstr(&id, hash.c_str()) != 0) return damage();
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) != 0) return damage();
    if (type == GIT_OBJECT_COMMIT) tips.push_back(id);
  }
  return tips;
}

// Walks every commit that `tips` reach; fails when one cannot be read.
std::expected<void, CheckoutFailure> walkHistory(git_repository* repository,
                                                 const std::vector<git_oid>& tips) {
  git_revwalk* rawWalk = nullptr;
  if (git_revwalk_new(&rawWalk, repository) != 0) return damage();
  RevwalkHandle walk(rawWalk);
  for (const git_oid& tip : tips) {
    if (git_revwalk_push(walk.get(), &tip) != 0) return damage();
  }
  git_oid id;
  int status;
  while ((status = git_revwalk_next(&id, walk.get())) == 0) {
  }
  if (status != GIT_ITEROVER) return damage();
  return {};
}

// findCommit for a repository whose objects were fetched ahead: the pack files
// may hold commits that no fetched branch or tag reaches any more (after a
// force push), and those are not found. An object that cannot be read is
// damage, unlike a reference or hash that names nothing.
std::expected<CommitHandle, CheckoutFailure> findPrefetchedCommit(git_repository* repository,
                                                                  const RemoteSnapshot& snapshot,
                                                                  const std::string& ref) {
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return damage();
  OdbHandle odb(rawOdb);
  git_oid id;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (ref.size() >= 5 && ref.starts_with("refs/")) {
    git_reference* rawReference = nullptr;
    if (git_reference_lookup(&rawReference, repository, ref.c_str()) != 0) {
      return refusal(Error{gitErrorText()});
    }
    ReferenceHandle reference(rawReference);
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return refusal(Error{"reference '" + ref + "' is symbolic, not a commit"});
    id = *target;
    if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) return damage();
    if (type != GIT_OBJECT_COMMIT) {
      // The client's own text for an object of another kind.
      Result<CommitHandle> other = findCommit(repository, ref);
      return refusal(other ? Error{"reference '" + ref + "' names no commit"} : other.error());
    }
  } else {
    const Checked notFound = refusal(Error{"Could not find commit"});
    if (!isFullHash(ref) || git_oid_fromstr(&id, ref.c_str()) != 0) return notFound;
    auto tips = snapshotTips(odb.get(), snapshot);
    if (!tips) return std::unexpected(tips.error());
    if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) {
      git_error_clear();
      // Absent, or lost from the cache: only a complete history tells.
      if (auto walked = walkHistory(repository, *tips); !walked) {
        return std::unexpected(walked.error());
      }
      return notFound;
    }
    if (type != GIT_OBJECT_COMMIT) return notFound;
    int reachable = git_graph_reachable_from_any(repository, &id, tips->data(), tips->size());
    if (reachable < 0) return damage();
    if (reachable == 0) return notFound;
  }
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repository, &id) != 0) return damage();
  return CommitHandle(rawCommit);
}

class Extractor {
 public:
  Extractor(git_repository* repository, std::string workDir, std::string kubeFolder,
            std::string hash, const FileCallback& callback)
      : repository_(repository),
        workDir_(std::move(workDir)),
        kubeFolder_(std::move(kubeFolder)),
        hash_(std::move(hash)),
        callback_(callback) {}

  // Reads, instead of writing, every object that extraction would read, so
  // that an object that is missing or fails its hash check shows up before
  // anything is written.
  void readOnly() { readOnly_ = true; }

  // Depth first, in the order of each tree's entries, with an explicit stack
  // so that a deeply nested tree cannot exhaust the call stack.
  Result<void> walk(git_tree* root) {
    struct Level {
      TreeHandle owned;  // empty for the root, which the caller owns
      git_tree* tree;
      std::size_t next;
      std::string prefix;
    };
    std::vector<Level> stack;
    stack.push_back(Level{nullptr, root, 0, ""});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == git_tree_entrycount(level.tree)) {
        stack.pop_back();
        continue;
      }
      const git_tree_entry* entry = git_tree_entry_byindex(level.tree, level.next++);
      std::string path = level.prefix + git_tree_entry_name(entry);
      switch (git_tree_entry_type(entry)) {
        case GIT_OBJECT_TREE: {
          std::string directory = path + "/";
          if (!mayHoldMatches(directory)) break;
          git_tree* rawTree = nullptr;
          if (git_tree_lookup(&rawTree, repository_, git_tree_entry_id(entry)) != 0) {
            return gitFailure();
          }
          TreeHandle subtree(rawTree);
          git_tree* tree = subtree.get();
          stack.push_back(Level{std::move(subtree), tree, 0, std::move(directory)});
          break;
        }
        case GIT_OBJECT_BLOB:
          if (path.starts_with(kubeFolder_)) {
            Result<void> extracted = extract(path, entry);
            if (!extracted) return extracted;
          }
          break;
        default:  // submodules
          break;
      }
    }
    return {};
  }

 private:
  // Whether a file below `directory` (ending in "/") can begin with the folder.
  bool mayHoldMatches(const std::string& directory) const {
    return directory.starts_with(kubeFolder_) || kubeFolder_.starts_with(directory);
  }

  Result<void> extract(const std::string& treePath, const git_tree_entry* entry) {
    if (readOnly_) {
      git_blob* rawBlob = nullptr;
      if (git_blob_lookup(&rawBlob, repository_, git_tree_entry_id(entry)) != 0) return gitFailure();
      git_blob_free(rawBlob);
      return {};
    }
    if (!isSafeTreePath(treePath)) return fail("Refusing to write unsafe path " + treePath);
    std::string path = workDir_ + "/" + treePath;
    for (std::size_t slash = workDir_.size() + 1; (slash = path.find('/', slash)) != std::string::npos;
         ++slash) {
      (void)::mkdir(path.substr(0, slash).c_str(), 0777);
    }
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail(pathErrorText("open", path, errno));
    git_blob* rawBlob = nullptr;
    if (git_blob_lookup(&rawBlob, repository_, git_tree_entry_id(entry)) != 0) return gitFailure();
    BlobHandle blob(rawBlob);
    auto mode = static_cast<mode_t>(git_tree_entry_filemode(entry)) & 0777;
    if (::fchmod(file.get(), mode) != 0) return fail(pathErrorText("chmod", path, errno));
    const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    auto remaining = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    while (remaining > 0) {
      ssize_t written = ::write(file.get(), data, remaining);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(pathErrorText("write", path, errno));
      }
      data += written;
      remaining -= static_cast<std::size_t>(written);
    }
    Result<void> delivered = callback_(path, hash_);
    if (!delivered) return delivered;
    if (int error = file.close(); error != 0) return fail(pathErrorText("close", path, error));
    return {};
  }

  git_repository* repository_;
  std::string workDir_;
  std::string kubeFolder_;
  std::string hash_;
  const FileCallback& callback_;
  bool readOnly_ = false;
};

// A checkout up to its fetch: the work directory made anew with an empty
// repository, the SSH agent checked, the "URL REF" line printed and the
// remote's address known.
struct StartedCheckout {
  std::string workDir;
  RepositoryHandle repository;
  const RemoteAddress& address;
};

// The work directory, wiped, with an empty repository whose data lies in
// workDir + "/.git"; fetching into it checks nothing out, so the only files
// beside ".git" are the extracted ones.
Result<RepositoryHandle> freshRepository(const std::string& workDir) {
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  git_repository* rawRepository = nullptr;
  if (git_repository_init(&rawRepository, workDir.c_str(), 0) != 0) return gitFailure();
  return RepositoryHandle(rawRepository);
}

Result<StartedCheckout> startCheckout(const CheckoutPlace& place, const Remote& remote,
                                      const std::string& ref) {
  initializeLibrary();
  const Result<std::string>& name = remote.workDirectoryName();
  if (!name) return std::unexpected(name.error());
  std::string workDir = place.baseDir + *name;
  Result<RepositoryHandle> repository = freshRepository(workDir);
  if (!repository) return std::unexpected(repository.error());

  if (Result<void> agent = checkSshAgent(); !agent) return std::unexpected(agent.error());

  std::string line = remote.shown() + " " + ref + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const Result<RemoteAddress>& address = remote.address();
  if (!address) return std::unexpected(address.error());
  return StartedCheckout{std::move(workDir), std::move(*repository), *address};
}

Result<std::string> extractCommit(git_repository* repository, const std::string& workDir,
                                  const std::string& kubeFolder, git_commit* commit,
                                  const FileCallback& callback) {
  std::string hash = oidText(*git_commit_id(commit));
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit) != 0) return gitFailure();
  TreeHandle tree(rawTree);
  Extractor extractor(repository, workDir, kubeFolder, hash, callback);
  if (Result<void> walked = extractor.walk(tree.get()); !walked) {
    return std::unexpected(walked.error());
  }
  return hash;
}

// Moves the pack files of `from` into `to`; across file systems they are
// copied.
Result<void> takePacks(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::directory_iterator entries(from, error);
  if (error) return fail(pathErrorText("open", from, error.value()));
  for (const auto& entry : entries) {
    std::string name = entry.path().filename();
    if (!name.ends_with(".pack") && !name.ends_with(".idx")) continue;
    std::string target = to + "/" + name;
    if (::rename(entry.path().c_str(), target.c_str()) == 0) continue;
    if (errno != EXDEV) return fail(pathErrorText("rename", entry.path().string(), errno));
    std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return fail(pathErrorText("copy", entry.path().string(), error.value()));
  }
  return {};
}

// The reference a fetch into the remote "origin" gives the remote's `name`.
std::string originRefName(const std::string& name) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (name.starts_with(kHeads)) return "refs/remotes/origin/" + name.substr(kHeads.size());
  return name;
}

// Makes the fresh `repository` what fetching `prefetched` into it would have
// made it, and finds the commit `ref` names, reading every object that its
// extraction will read.
std::expected<CommitHandle, CheckoutFailure> takeOver(git_repository* repository,
                                                      const RemoteAddress& address,
                                                      const Prefetched& prefetched,
                                                      const std::string& ref,
                                                      const std::string& kubeFolder) {
  std::string packs = std::string(git_repository_path(repository)) + "objects/pack";
  if (Result<void> taken = takePacks(prefetched.packDirectory, packs); !taken) {
    return refusal(taken.error());
  }
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return damage();
  OdbHandle odb(rawOdb);
  if (git_odb_refresh(odb.get()) != 0) return damage();

  if (Result<void> added = addOrigin(repository, address); !added) return refusal(added.error());
  for (const AdvertisedRef& advertised : prefetched.snapshot.refs) {
    git_oid id;
    if (git_oid_fromstr(&id, advertised.target.c_str()) != 0) return damage();
    git_reference* rawReference = nullptr;
    std::string name = originRefName(advertised.name);
    if (git_reference_create(&rawReference, repository, name.c_str(), &id, 1, "clone") != 0) {
      return damage();
    }
    git_reference_free(rawReference);
  }
  if (Result<void> finished = finishClone(repository, prefetched.snapshot); !finished) {
    return refusal(finished.error());
  }

  auto commit = findPrefetchedCommit(repository, prefetched.snapshot, ref);
  if (!commit) return std::unexpected(commit.error());
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit->get()) != 0) return damage();
  TreeHandle tree(rawTree);
  FileCallback none;
  Extractor reader(repository, "", kubeFolder, "", none);
  reader.readOnly();
  if (Result<void> read = reader.walk(tree.get()); !read) return damage();
  return commit;
}
}  // namespace

Result<std::string> cloneFiles(const CheckoutPlace& place, const Remote& remote,
                               const std::string& ref, const FileCallback& callback) {
  Result<StartedCheckout> started = startCheckout(place, remote, ref);
  if (!started) return std::unexpected(started.error());
  git_repository* repository = started->repository.get();
  if (Result<void> fetched = fetchOrigin(repository, started->address, place.stallTimeout);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  Result<CommitHandle> commit = findCommit(repository, ref);
  if (!commit) return std::unexpected(commit.error());
  return extractCommit(repository, started->workDir, place.kubeFolder, commit->get(), callback);
}

Result<std::string> cloneFiles(const CheckoutPlace& place, const PrefetchSource& source,
                               const std::string& ref, const FileCallback& callback) {
  Result<StartedCheckout> started = startCheckout(place, source.remote, ref);
  if (!started) return std::unexpected(started.error());
  Result<Prefetched> prefetched = source.fetched();
  if (!prefetched) return std::unexpected(prefetched.error());
  auto commit = takeOver(started->repository.get(), started->address, *prefetched, ref,
                         place.kubeFolder);
  if (!commit && commit.error().damaged) {
    // Nothing is written yet: start again from a cache entry made anew.
    prefetched = source.fetchedAfresh();
    if (!prefetched) return std::unexpected(prefetched.error());
    Result<RepositoryHandle> repository = freshRepository(started->workDir);
    if (!repository) return std::unexpected(repository.error());
    started->repository = std::move(*repository);
    commit = takeOver(started->repository.get(), started->address, *prefetched, ref,
                      place.kubeFolder);
  }
  if (!commit) return std::unexpected(commit.error().error);
  return extractCommit(started->repository.get(), started->workDir, place.kubeFolder,
                       commit->get(), callback);
}

}  // namespace quorvane
