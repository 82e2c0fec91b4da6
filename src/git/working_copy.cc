#include "git/working_copy.h"

#include <git2.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "git/handles.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

// Opens the Git data directory `gitDir` itself; a ".git" file that points
// elsewhere is not followed.
Result<RepositoryHandle> openGitDir(const std::string& gitDir) {
  initializeLibrary();
  struct stat info{};
  if (::stat(gitDir.c_str(), &info) != 0) return fail(pathErrorText("stat", gitDir, errno));
  if (!S_ISDIR(info.st_mode)) return fail(pathErrorText("open", gitDir, ENOTDIR));
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, gitDir.c_str()) != 0) return gitFailure();
  return RepositoryHandle(raw);
}

}  // namespace

Result<std::string> getLocalRemote(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  // Only the repository's own file, read as written: the client would apply
  // the user's url.*.insteadOf rewriting to a remote's URL.
  std::string configPath = std::string(git_repository_path(repository->get())) + "config";
  git_config* rawConfig = nullptr;
  if (git_config_open_ondisk(&rawConfig, configPath.c_str()) != 0) return gitFailure();
  ConfigHandle config(rawConfig);

  git_config_iterator* iterator = nullptr;
  if (git_config_iterator_new(&iterator, config.get()) != 0) return gitFailure();
  bool sectionFound = false;
  std::string url;
  git_config_entry* entry = nullptr;
  int status;
  while ((status = git_config_next(&entry, iterator)) == 0) {
    std::string_view entryName = entry->name;
    // "remote.origin.KEY"; a subsection such as "origin.x" is another remote.
    constexpr std::string_view kSection = "remote.origin.";
    if (!entryName.starts_with(kSection) ||
        entryName.find('.', kSection.size()) != std::string_view::npos) {
      continue;
    }
    sectionFound = true;
    if (entryName == "remote.origin.url") url = entry->value;
  }
  git_config_iterator_free(iterator);
  if (status != GIT_ITEROVER) return gitFailure();
  if (!sectionFound) return fail("remote 'origin' does not exist");
  return url;
}

Result<std::string> getLocalRef(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  git_oid id;
  if (git_reference_name_to_id(&id, repository->get(), "HEAD") != 0) return gitFailure();
  return oidText(id);
}

}  // namespace quorvane
