/*
 * Turns a plan into JSON text and writes it to a file by way of a temporary one. Encoding goes
 * through the lists first and counts changed manifests and moving repositories on the way, since
 * the summary at the end needs those totals. Writing replaces the target by a rename as its last
 * step, so a failure before that leaves the old document as it was.
 */
#include "plan_document.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/json.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// "  "NAME": [\n    ENTRY,\n    ENTRY\n  ],\n", or "[]" when empty.
template <class T, class Write>
void appendList(std::string& out, std::string_view name, const std::vector<T>& entries, Write write) {
  out += "  ";
  appendJsonString(out, name);
  out += ": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    write(entries[i]);
  }
  // The trailing comma is valid because the summary member follows the last list.
  out += entries.empty() ? "],\n" : "\n  ],\n";
}

// A repository without a stored commit counts as moving, like one whose commits differ.
bool moves(const PlanDocument::Repository& repository) {
  return !repository.from || *repository.from != repository.to;
}

}  // namespace

std::string encodePlanDocument(const PlanDocument& plan) {
  std::string out = "{\n  ";
  appendJsonString(out, "namespace");
  out += ": ";
  appendJsonString(out, plan.namespaceName);
  out += ",\n  \"createNamespace\": ";
  out += plan.createNamespace ? "true" : "false";
  out += ",\n";
  std::size_t changed = 0;
  appendList(out, "manifests", plan.manifests, [&](const PlanDocument::Manifest& manifest) {
    if (manifest.changed) ++changed;
    JsonObject entry(out);
    entry.text("source", redactUrl(manifest.source))
        .text("commit", manifest.commit)
        .text("file", manifest.file);
    // The stage is written only together with a wave, so an unordered manifest has neither member.
    if (manifest.wave) entry.number("wave", *manifest.wave).text("stage", manifest.stage);
    entry.boolean("changed", manifest.changed).text("diff", manifest.diff);
    if (manifest.failure) entry.text("wouldFail", *manifest.failure);
  });
  std::size_t moving = 0;
  appendList(out, "repositories", plan.repositories, [&](const PlanDocument::Repository& repository) {
    JsonObject(out)
        .text("uri", redactUrl(repository.uri))
        .textOrNull("from", repository.from)
        .text("to", repository.to)
        .boolean("moves", moves(repository));
    if (moves(repository)) ++moving;
  });
  appendList(out, "prune", plan.prune, [&](const PlanDocument::Pruned& pruned) {
    JsonObject(out).text("ref", pruned.ref).text("source", redactUrl(pruned.source));
  });
  out += "  \"summary\": ";
  JsonObject(out)
      .number("manifests", plan.manifests.size())
      .number("changedManifests", changed)
      .number("repositories", plan.repositories.size())
      .number("movingRepositories", moving)
      .number("prune", plan.prune.size());
  out += "\n}\n";
  return out;
}

Result<void> writePlanDocument(const std::string& path, const PlanDocument& plan) {
  const std::string document = encodePlanDocument(plan);
  // Used for a new file; an existing regular file with mode 0600 keeps 0600.
  mode_t mode = 0644;
  struct stat existing {};
  // The permissions only: a setuid, setgid or sticky bit of the old file
  // never passes to the document.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;

  // Placed beside the target so that the rename stays within one file system.
  std::string temporary = path + ".tmp-XXXXXX";
  // mkstemp fills in the X characters in place, so temporary then holds the real name.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(pathErrorText("open", path, errno));
  // Errors name the file the user asked for, not the temporary one.
  auto abandon = [&](std::string_view operation, int code) {
    ::unlink(temporary.c_str());
    // The code is passed in because unlink may overwrite errno.
    return fail(pathErrorText(operation, path, code));
  };
  // mkstemp creates the file with owner-only access, and fchmod sets the mode regardless of the
  // umask.
  if (::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return abandon("chmod", code);
  }
  std::string_view left = document;
  while (!left.empty()) {
    ssize_t written = ::write(fd, left.data(), left.size());
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return abandon("write", code);
    }
    // A write may take fewer bytes than asked: after 4096 of 10000, the loop goes on with 5904.
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // Checked before the rename, since some file systems report a failed write only on close.
  if (::close(fd) != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return {};
}

}  // namespace quorvane
