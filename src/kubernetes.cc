/*
 * Renders manifest templates to files and runs kubectl on them, and probes or creates namespaces.
 * A manifest is read, parsed and rendered into a newly created file by renderManifest;
 * renderAndRun hands that file to kubectl and logs the output, and kubeApply and kubeDiff then
 * judge the exit. KubectlApply::manifest is the same apply, with the source's commit as the tag.
 * Failures come back as errors in the Result, and those of a kubectl that ran are also logged. The
 * caller's variables are shared along the way and gain a TAG entry.
 */
#include "kubernetes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <random>

#include "support/log.h"
#include "support/process.h"
#include "support/readfile.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

// Bounds the retries when a generated file name is already taken.
constexpr int kNameAttempts = 10000;

// Nine zero-padded decimal digits from one sequence shared by the process.
std::string randomDigits() {
  // Seeded once, at the first call. The process id and the time are mixed in so that the seed does
  // not rest on random_device alone.
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(::getpid()),
                       static_cast<unsigned>(std::time(nullptr))};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  char text[16];
  // The padding keeps the length fixed: 42 becomes "000000042".
  std::snprintf(text, sizeof text, "%09u", digits(generator));
  return text;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // With no directory the name stays relative; a leading "/" would move the file to the root.
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// An output buffer over a file descriptor that remembers the first write
// error, so a render that cannot be stored is reported rather than lost.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }

 protected:
  // Called when the buffer is full: it is emptied first, which makes room for the character. An
  // eof argument only asks for the flush, and not_eof keeps the answer from looking like a failure
  // in that case.
  int_type overflow(int_type c) override {
    if (!flushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flushBuffer() ? 0 : -1; }

 private:
  // write() may take only part of the data, so the loop goes on from where it stopped, and an
  // interrupted call is repeated. After an error the loop is skipped for good and each later flush
  // reports failure.
  bool flushBuffer() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    // The buffer is reset even after an error; what it held is dropped, and error_ keeps the cause
    // for renderInto.
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  char buffer_[65536];
};

struct RenderedFile {
  int fd = -1;
  std::string path;
};

// Creates a new file named `tag` + nine random digits in `directory`, never
// over an existing file or through a symbolic link.
Result<RenderedFile> createRenderedFile(const std::string& directory, const std::string& tag) {
  std::string path;
  int code = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = joinPath(directory, tag + randomDigits());
    // O_EXCL makes an existing name fail with EEXIST instead of opening it. Mode 0600 leaves the
    // file to its owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return RenderedFile{fd, path};
    code = errno;
    // Only a taken name is worth another try; a missing directory, say, would fail the same way
    // each time.
    if (code != EEXIST) break;
  }
  return fail(pathErrorText("open", path, code));
}

// Renders into the file and closes it, whatever the outcome.
Result<void> renderInto(const tmpl::Template& manifest, RenderedFile& file,
                        const tmpl::Variables& variables) {
  DescriptorBuffer buffer(file.fd);
  std::ostream out(&buffer);
  auto rendered = manifest.execute(out, variables);
  // Must come before the close and the check of error(): up to 65536 bytes may still be in the
  // buffer, and their write can fail too.
  out.flush();
  ::close(file.fd);
  file.fd = -1;
  // A template error is reported ahead of a write error.
  if (!rendered) return std::unexpected(rendered.error());
  if (buffer.error() != 0) return fail(pathErrorText("write", file.path, buffer.error()));
  return {};
}

}  // namespace

void logFailedKubectl(const std::vector<std::string>& arguments, std::string_view failure,
                      std::string_view errors) {
  std::string line = "Command 'kubectl";
  for (const std::string& argument : arguments) line += " " + argument;
  line += "' returned with non-zero code: ";
  line += failure;
  logLine(line);
  logLine(trimLineBreaks(errors));
}

// True only if there is at least one line with text and each such line is a NotFound error. Empty
// or blank output gives false, and so does a single other message among NotFound lines.
bool onlyNotFoundErrors(std::string_view errors) {
  bool any = false;
  while (!errors.empty()) {
    std::size_t end = errors.find('\n');
    std::string_view line = errors.substr(0, end);
    errors = end == std::string_view::npos ? std::string_view() : errors.substr(end + 1);
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) continue;
    if (!line.substr(begin).starts_with("Error from server (NotFound):")) return false;
    any = true;
  }
  return any;
}

// Returns a view into the argument, which must outlive it. Breaks inside the text stay: for
// "\n\nok\n" begin is 2 and end is 3, so two characters are kept.
std::string_view trimLineBreaks(std::string_view text) {
  std::size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

bool validNamespace(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : name) {
    if (!alphanumeric(c) && c != '-') return false;
  }
  // front() and back() need the check for an empty name above. "shop-1" passes; "-shop" and
  // "shop-" fail here, "Shop" already in the loop.
  return alphanumeric(name.front()) && alphanumeric(name.back());
}

std::string invalidNamespaceMessage(std::string_view name) {
  return "Invalid namespace \"" + std::string(name) +
         "\": must be 1 to 63 lower-case letters, digits or \"-\", starting and ending with a "
         "letter or digit";
}

// Folds a failure to run kubectl into false; probeNamespace tells the two apart.
bool namespaceExists(const std::string& namespaceName) {
  return probeNamespace(namespaceName).value_or(false);
}

Result<bool> probeNamespace(const std::string& namespaceName) {
  auto result = runProcess("kubectl", {"get", "namespace", namespaceName});
  if (!result) return std::unexpected(result.error());
  // False stands for any unsuccessful exit, whatever its cause; an error means that there was no
  // result to judge.
  return result->succeeded();
}

Result<void> kubeCreateNamespace(const std::string& namespaceName) {
  auto result = runProcess("kubectl", {"create", "namespace", namespaceName});
  // A default result lets the logging below serve both a kubectl that ran and one that did not;
  // the failure text then comes from the error.
  ProcessResult outcome = result ? *result : ProcessResult{};
  std::string failure = result ? outcome.failure : result.error().message;
  logLine(trimLineBreaks(outcome.output));
  if (failure.empty()) return {};
  logFailedKubectl({"create", "namespace", namespaceName}, failure, outcome.errors);
  return fail(failure);
}

Result<std::string> renderManifest(const KubeTarget& target, const std::string& path,
                                   const std::string& tag, tmpl::Variables& variables) {
  auto text = readFile(path);
  if (!text) return fail("Failed to read file " + path + ": " + text.error().message);
  auto manifest = tmpl::Template::parse("config", *text, tmpl::manifestFunctions());
  if (!manifest) return fail("Failed to create template: " + manifest.error().message);
  // Created only after the template has been read and parsed, so a manifest that fails there
  // leaves no file behind.
  auto file = createRenderedFile(target.baseDir, tag);
  if (!file) return fail("Failed to create temp file: " + file.error().message);
  // Replaces a TAG the caller may have set, and stays in the caller's variables after the call.
  variables.insert_or_assign("TAG", tag);
  auto rendered = renderInto(*manifest, *file, variables);
  if (!rendered) return fail("Failed to render template: " + rendered.error().message);
  return file->path;
}

namespace {

struct FileCommand {
  std::string file;  // the rendered manifest
  ProcessResult result;
};

// Renders the manifest, then runs "kubectl -n NAMESPACE VERB -f FILE" on the
// rendered file and logs its standard output, trimmed, as one line; its
// standard error is not shown.
Result<FileCommand> renderAndRun(const KubeTarget& target, const std::string& verb,
                                 const std::string& path, const std::string& tag,
                                 tmpl::Variables& variables) {
  auto rendered = renderManifest(target, path, tag, variables);
  if (!rendered) return std::unexpected(rendered.error());
  auto result = runProcess("kubectl", {"-n", target.namespaceName, verb, "-f", *rendered});
  if (!result) return std::unexpected(result.error());
  // Logged before the exit is judged, so the output of a failed command shows too.
  logLine(trimLineBreaks(result->output));
  return FileCommand{*rendered, std::move(*result)};
}

// Logs the failure of such a command and returns it as the error.
std::unexpected<Error> failedOnFile(const KubeTarget& target, const std::string& verb,
                                    const FileCommand& command) {
  logLine("Command 'kubectl -n " + target.namespaceName + " " + verb + " -f " + command.file +
          "' returned with non-zero code: " + command.result.failure);
  return fail(command.result.failure);
}

}  // namespace

Result<std::string> kubeApply(const KubeTarget& target, const std::string& path,
                              const std::string& tag, tmpl::Variables& variables) {
  auto applied = renderAndRun(target, "apply", path, tag, variables);
  if (!applied) return std::unexpected(applied.error());
  if (!applied->result.succeeded()) return failedOnFile(target, "apply", *applied);
  return applied->file;
}

Result<KubeDiff> kubeDiff(const KubeTarget& target, const std::string& path, const std::string& tag,
                          tmpl::Variables& variables) {
  auto compared = renderAndRun(target, "diff", path, tag, variables);
  if (!compared) return std::unexpected(compared.error());
  // An owned copy, as KubeDiff is returned after the process result is gone.
  std::string text(trimLineBreaks(compared->result.output));
  if (compared->result.succeeded()) return KubeDiff{compared->file, false, std::move(text)};
  // Status 1 is how kubectl diff reports differences; anything else (a
  // higher status, a signal) means it could not compare.
  if (compared->result.failure == "exit status 1") {
    return KubeDiff{compared->file, true, std::move(text)};
  }
  return failedOnFile(target, "diff", *compared);
}

Result<RenderedManifest> KubectlApply::manifest(const ManifestSource& source,
                                                tmpl::Variables& variables) {
  // The commit becomes both the start of the rendered file's name and the template's TAG.
  auto applied = kubeApply(target_, source.path, source.commit, variables);
  if (!applied) return std::unexpected(applied.error());
  return RenderedManifest{std::move(*applied)};
}

}  // namespace quorvane
