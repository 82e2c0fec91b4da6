/*
 * Keeps a bare repository in step with one remote and hands its packs on. updateMirror clears
 * leftovers, then fetchIntoMirror creates or opens the repository, fetches into it and passes the
 * advertised snapshot to mirrorRefs, which points references only at objects it has found there. A
 * failure carries a localFault flag; when it is set and no fresh start was asked for, updateMirror
 * deletes the directory and tries once more. linkPacks is a separate step, for use after an update
 * has succeeded.
 */
#include "git/mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "git/handles.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A mirror with more pack files than this is fetched afresh into one pack:
// every fetch that brings something adds one, and reading gets slower with
// each.
constexpr std::size_t kMostPacks = 50;

// Makes a mirror's references exactly the snapshot's: the others are deleted
// and each is set to its advertised target, which must be in the mirror (with
// the commit an annotated tag peels to).
std::expected<void, FetchFailure> mirrorRefs(git_repository* repository,
                                              const RemoteSnapshot& snapshot) {
  // Reads the library's last error, so it must be called right after the call that failed, before
  // another one replaces the text. The true marks the mirror itself as broken, which lets
  // updateMirror rebuild it.
  auto localFault = [] { return std::unexpected(FetchFailure{gitErrorText(), true}); };
  std::map<std::string, std::string> wanted;
  for (const AdvertisedRef& ref : snapshot.refs) wanted[ref.name] = ref.target;
  git_strarray names{};
  if (git_reference_list(&names, repository) != 0) return localFault();
  std::vector<std::string> existing(names.strings, names.strings + names.count);
  git_strarray_dispose(&names);
  // Deletions come before creations because a reference can block another: while refs/heads/a
  // exists, refs/heads/a/b cannot be created.
  for (const std::string& name : existing) {
    if (wanted.contains(name)) continue;
    if (git_reference_remove(repository, name.c_str()) != 0) return localFault();
  }
  git_odb* rawOdb = nullptr;
  if (git_repository_odb(&rawOdb, repository) != 0) return localFault();
  OdbHandle odb(rawOdb);
  for (const AdvertisedRef& ref : snapshot.refs) {
    git_oid target;
    if (git_oid_fromstr(&target, ref.target.c_str()) != 0) return localFault();
    // The object check comes before the reference is written, and also when the reference is
    // already right, so a mirror that lost objects is noticed even if nothing moved. An empty hash
    // is skipped.
    for (const std::string* hash : {&ref.target, &ref.peeled}) {
      git_oid id;
      if (hash->empty()) continue;
      if (git_oid_fromstr(&id, hash->c_str()) != 0 || !git_odb_exists(odb.get(), &id)) {
        return std::unexpected(FetchFailure{"object " + *hash + " of " + ref.name + " is missing", true});
      }
    }
    git_oid current;
    if (git_reference_name_to_id(&current, repository, ref.name.c_str()) == 0 &&
        git_oid_equal(&current, &target)) {
      continue;
    }
    // A reference that does not exist yet leaves a lookup error behind; clearing it keeps that
    // text out of a later failure's message.
    git_error_clear();
    git_reference* rawReference = nullptr;
    // The 1 forces the write, so a branch or tag that moved is overwritten instead of refused.
    if (git_reference_create(&rawReference, repository, ref.name.c_str(), &target, 1, "mirror") != 0) {
      return localFault();
    }
    git_reference_free(rawReference);
  }
  return {};
}

// Creates the mirror when missing, checks that it mirrors `address` and makes
// it the remote's.
std::expected<RemoteSnapshot, FetchFailure> fetchIntoMirror(const std::string& gitDir,
                                                            const RemoteAddress& address,
                                                            const std::function<void()>& activity) {
  initializeLibrary();
  auto localFault = [] { return std::unexpected(FetchFailure{gitErrorText(), true}); };
  const std::string& recorded = address.recorded;

  git_repository* rawRepository = nullptr;
  struct stat info{};
  // Only a path that does not exist leads to creation. Anything else there, even a dangling
  // symbolic link, goes to the open below, and if that fails the result is a local fault.
  if (::lstat(gitDir.c_str(), &info) != 0 && errno == ENOENT) {
    if (git_repository_init(&rawRepository, gitDir.c_str(), 1) != 0) return localFault();
    RepositoryHandle repository(rawRepository);
    git_remote* rawRemote = nullptr;
    if (git_remote_create_with_fetchspec(&rawRemote, repository.get(), "origin", recorded.c_str(),
                                         "+refs/heads/*:refs/heads/*") != 0) {
      return localFault();
    }
    git_remote_free(rawRemote);
    if (git_remote_add_fetch(repository.get(), "origin", "+refs/tags/*:refs/tags/*") != 0) {
      return localFault();
    }
    // Gives up ownership so that the handle below takes over the repository in both cases, new or
    // opened; without the release it would be freed twice.
    rawRepository = repository.release();
  } else if (git_repository_open_bare(&rawRepository, gitDir.c_str()) != 0) {
    return localFault();
  }
  RepositoryHandle repository(rawRepository);
  git_remote* rawOrigin = nullptr;
  if (git_remote_lookup(&rawOrigin, repository.get(), "origin") != 0) return localFault();
  RemoteHandle origin(rawOrigin);
  const char* originUrl = git_remote_url(origin.get());
  if (originUrl == nullptr || originUrl != recorded) {
    return std::unexpected(FetchFailure{gitDir + " mirrors another remote", true});
  }

  auto snapshot = fetchRefs(repository.get(), address,
                            {"+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"}, false,
                            std::chrono::seconds(0), activity);
  // The error keeps its own localFault value, which decides in updateMirror whether the mirror is
  // thrown away.
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto mirrored = mirrorRefs(repository.get(), *snapshot); !mirrored) {
    return std::unexpected(mirrored.error());
  }
  return std::move(*snapshot);
}

}  // namespace

void removePath(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Only called with the entry locked, so no live fetch owns what it removes.
void cleanUpMirror(const std::string& mirror) {
  std::error_code error;
  std::string packs = mirror + "/objects/pack";
  std::vector<std::string> names;
  // Names are collected first so that the removals below do not change a directory that is still
  // being read. A missing directory gives an empty list.
  for (const auto& entry : fs::directory_iterator(packs, error)) names.push_back(entry.path().filename());
  std::size_t indexes = 0;
  for (const std::string& name : names) {
    // For pack-1.pack the five characters of the suffix are cut and pack-1.idx is looked for.
    bool orphanPack = name.ends_with(".pack") &&
                      !fs::exists(packs + "/" + name.substr(0, name.size() - 5) + ".idx", error);
    if (name.starts_with("tmp_") || name.ends_with(".lock") || orphanPack) {
      fs::remove(packs + "/" + name, error);
    }
    if (name.ends_with(".idx")) ++indexes;
  }
  // With 50 indexes the mirror stays; with 51 it goes, and the next fetchIntoMirror creates it
  // again.
  if (indexes > kMostPacks) {
    removePath(mirror);
    return;
  }
  for (const char* top : {"HEAD.lock", "config.lock", "packed-refs.lock"}) {
    fs::remove(mirror + "/" + top, error);
  }
  // Git forbids reference names that end in .lock, so no branch or tag is lost here.
  for (auto it = fs::recursive_directory_iterator(mirror + "/refs", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".lock") fs::remove(it->path(), error);
  }
}

Result<void> linkPacks(const std::string& mirror, const std::string& target) {
  std::string packs = mirror + "/objects/pack";
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(packs, error)) names.push_back(entry.path().filename());
  if (error) return fail(pathErrorText("open", packs, error.value()));
  // The index leads: pack-1.idx gives the base pack-1 and then both files, while a pack without an
  // index is passed over. The pack goes first, so the target never shows an index before its pack.
  for (const std::string& name : names) {
    if (!name.ends_with(".idx")) continue;
    std::string base = name.substr(0, name.size() - 4);
    for (const std::string& file : {base + ".pack", base + ".idx"}) {
      std::string from = packs + "/" + file;
      std::string to = target + "/" + file;
      // A hard link keeps the data alive even if the mirror is deleted later. A name already
      // present in the target is an error here, so the directory should start empty.
      if (::link(from.c_str(), to.c_str()) == 0) continue;
      // EXDEV means the target is on another file system, and EPERM can mean that the file system
      // has no hard links; both fall back to copying.
      if (errno != EXDEV && errno != EPERM) return fail(pathErrorText("link", from, errno));
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      if (error) return fail(pathErrorText("copy", from, error.value()));
    }
  }
  return {};
}

std::expected<RemoteSnapshot, FetchFailure> updateMirror(const std::string& gitDir,
                                                         const Remote& remote, bool afresh,
                                                         const std::function<void()>& activity) {
  if (afresh) removePath(gitDir);
  // Must run before the repository is opened, since it may remove the whole directory.
  cleanUpMirror(gitDir);
  const Result<RemoteAddress>& address = remote.address();
  if (!address) return std::unexpected(FetchFailure{address.error().message, false});
  auto snapshot = fetchIntoMirror(gitDir, *address, activity);
  // Other failures leave the mirror in place, so an unreachable server does not cost the packs
  // already fetched. After a fresh start a second attempt would only repeat the first.
  if (!snapshot && snapshot.error().localFault && !afresh) {
    removePath(gitDir);
    snapshot = fetchIntoMirror(gitDir, *address, activity);
  }
  return snapshot;
}

}  // namespace quorvane
