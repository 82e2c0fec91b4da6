// What every module that calls the Git client (libgit2) shares: owning
// handles of its objects, the library's one-time start, and its error text.
#pragma once

#include <git2.h>

#include <expected>
#include <memory>
#include <string>

#include "support/error.h"

namespace quorvane {

template <class T, void (*Free)(T*)>
struct GitFreer {
  void operator()(T* object) const { Free(object); }
};
// A libgit2 object freed with its own function when the handle goes.
template <class T, void (*Free)(T*)>
using GitOwned = std::unique_ptr<T, GitFreer<T, Free>>;

using RepositoryHandle = GitOwned<git_repository, git_repository_free>;
using RemoteHandle = GitOwned<git_remote, git_remote_free>;
using ReferenceHandle = GitOwned<git_reference, git_reference_free>;
using CommitHandle = GitOwned<git_commit, git_commit_free>;
using TreeHandle = GitOwned<git_tree, git_tree_free>;
using BlobHandle = GitOwned<git_blob, git_blob_free>;
using ObjectHandle = GitOwned<git_object, git_object_free>;
using ConfigHandle = GitOwned<git_config, git_config_free>;
using OdbHandle = GitOwned<git_odb, git_odb_free>;
using RevwalkHandle = GitOwned<git_revwalk, git_revwalk_free>;

// Starts the library once per process; it is never shut down. Call it before
// any other libgit2 function.
void initializeLibrary();

// The text of the library's last error in this thread, or "unknown git error".
std::string gitErrorText();

// fail(gitErrorText()).
std::unexpected<Error> gitFailure();

// The 40 lower-case hex digits of `oid`.
std::string oidText(const git_oid& oid);

// Whether `text` is a full 40-digit lower-case hex hash.
bool isFullHash(const std::string& text);

}  // namespace quorvane
