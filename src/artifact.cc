/*
 * Turns an ArtifactRecord into YAML text with libyaml and writes it to a file. encodeArtifact
 * sends a Writer nested start and end events, and errors come out only at finish(), so the calls
 * in between need no checks. writeArtifact encodes before it opens anything, so a record that
 * cannot be encoded leaves an existing file as it was. The descriptor passes from openForWriting
 * to writeArtifact, and whichever of them fails closes it.
 */
#include "artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "support/syserror.h"
#include "yaml_scalars.h"

namespace quorvane {
namespace {

// Called by libyaml with each filled buffer; data is the Writer's output_. Returning 1 reports
// success, where 0 would make the emitter fail.
int appendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Feeds events to a libyaml emitter writing into a string. The first failure
// is kept and every later call does nothing.
class Writer {
 public:
  Writer() {
    if (!yaml_emitter_initialize(&emitter_)) {
      // With error_ set, later calls never reach the emitter, and the destructor does not delete
      // it.
      error_ = "yaml: could not initialise the emitter";
      return;
    }
    initialised_ = true;
    yaml_emitter_set_output(&emitter_, appendOutput, &output_);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    // No folding of long values, however long.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Writer() {
    if (initialised_) yaml_emitter_delete(&emitter_);
  }
  // A copy would share the emitter's buffers, free them a second time, and still write into the
  // first object's output_.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void streamStart() {
    yaml_event_t event;
    prepared(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), &event, "stream");
  }
  void streamEnd() {
    yaml_event_t event;
    prepared(yaml_stream_end_event_initialize(&event), &event, "stream");
  }
  void documentStart() {
    yaml_event_t event;
    // The final 1 makes the start implicit, which keeps "---" out of the output.
    prepared(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), &event, "document");
  }
  void documentEnd() {
    yaml_event_t event;
    prepared(yaml_document_end_event_initialize(&event, 1), &event, "document");
  }
  void mappingStart() {
    yaml_event_t event;
    prepared(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE),
             &event, "mapping");
  }
  void mappingEnd() {
    yaml_event_t event;
    prepared(yaml_mapping_end_event_initialize(&event), &event, "mapping");
  }
  // Flow style writes a list without entries as "[]".
  void sequenceStart(bool empty) {
    yaml_event_t event;
    prepared(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                  empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE),
             &event, "sequence");
  }
  void sequenceEnd() {
    yaml_event_t event;
    prepared(yaml_sequence_end_event_initialize(&event), &event, "sequence");
  }

  // Writes `key: value`, the value quoted as its text requires.
  void entry(const char* key, const std::string& value) {
    scalar(key, key, YAML_PLAIN_SCALAR_STYLE);
    // A commit made of digits alone, such as 1234567, would be read back as a number without
    // quotes. For other text the emitter picks a style that can carry it.
    scalar(key, value, mustBeQuoted(value) ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
  }
  void key(const char* key) { scalar(key, key, YAML_PLAIN_SCALAR_STYLE); }

  Result<std::string> finish() {
    if (!error_.empty()) return fail(error_);
    // Anything still in the emitter's buffer must reach output_ before it is moved out. Call this
    // once, after streamEnd().
    if (!yaml_emitter_flush(&emitter_)) return fail(emitterError());
    return std::move(output_);
  }

 private:
  void scalar(const char* key, std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // The initialiser's only check is that the text is UTF-8.
    int made = yaml_scalar_event_initialize(
        &event, nullptr, nullptr,
        reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())), static_cast<int>(text.size()), 1, 1,
        style);
    // Set before prepared() runs, whose general message is used only when no error is recorded
    // yet. The message names the key and leaves out the value.
    if (!made && error_.empty()) error_ = std::string("yaml: invalid UTF-8 in \"") + key + "\"";
    prepared(made, &event, key);
  }

  // An event that was made has to end up in the emitter or in yaml_event_delete, or its memory
  // leaks. After a first error, events are still made but deleted at once, so error_ keeps the
  // first cause.
  void prepared(int made, yaml_event_t* event, const char* what) {
    if (!made) {
      if (error_.empty()) error_ = std::string("yaml: could not make the ") + what + " event";
      return;
    }
    if (!error_.empty()) {
      yaml_event_delete(event);
      return;
    }
    // yaml_emitter_emit takes the event over, on failure too.
    if (!yaml_emitter_emit(&emitter_, event)) error_ = emitterError();
  }

  std::string emitterError() const {
    return std::string("yaml: ") + (emitter_.problem != nullptr ? emitter_.problem : "emitter failure");
  }

  yaml_emitter_t emitter_{};
  bool initialised_ = false;
  std::string output_;
  std::string error_;
};

// An existing file keeps its permissions, but never a setuid, setgid or
// sticky bit: the file now holds new content. (Writing clears setuid and
// setgid for most writers, not for root.)
Result<int> withoutSpecialBits(int fd, const std::string& path) {
  struct stat info {};
  // Mode 04755 becomes 0755. Anything that is not a regular file, a device for example, keeps its
  // mode. On failure the descriptor is closed here, so the caller has nothing to release.
  if (::fstat(fd, &info) == 0 && (info.st_mode & 07000) != 0 && S_ISREG(info.st_mode) &&
      ::fchmod(fd, info.st_mode & 0777) != 0) {
    int code = errno;
    ::close(fd);
    return fail(pathErrorText("chmod", path, code));
  }
  return fd;
}

Result<int> openForWriting(const std::string& path) {
  // Either the file is new and gets 0644 exactly, or it exists and keeps its
  // mode. A file removed between the two opens is tried again.
  int code = 0;
  // The limit keeps the loop from running on when the file keeps appearing and vanishing or
  // signals keep interrupting; the last error is then reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The umask can take bits away from the mode given to open: under umask 077 the file would
      // be left with 0600.
      if (::fchmod(fd, 0644) != 0) {
        // Saved first, because close may change errno.
        code = errno;
        ::close(fd);
        return fail(pathErrorText("chmod", path, code));
      }
      return fd;
    }
    code = errno;
    if (code == EINTR) continue;
    if (code != EEXIST) break;
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) return withoutSpecialBits(fd, path);
    code = errno;
    if (code != ENOENT && code != EINTR) break;
  }
  return fail(pathErrorText("open", path, code));
}

}  // namespace

Result<std::string> encodeArtifact(const ArtifactRecord& record) {
  Writer writer;
  // Starts and ends must pair up in this order, as the emitter fails on an event it does not
  // expect.
  writer.streamStart();
  writer.documentStart();
  writer.mappingStart();
  writer.key("repositories");
  writer.sequenceStart(record.repositories.empty());
  for (const ArtifactRecord::Repository& repository : record.repositories) {
    writer.mappingStart();
    if (!repository.name.empty()) writer.entry("name", repository.name);
    writer.entry("uri", repository.uri);
    if (!repository.commit.empty()) writer.entry("commit", repository.commit);
    writer.mappingEnd();
  }
  writer.sequenceEnd();
  writer.entry("kubernetesFolder", record.kubeFolder);
  writer.mappingEnd();
  writer.documentEnd();
  writer.streamEnd();
  return writer.finish();
}

Result<void> writeArtifact(const std::string& path, const ArtifactRecord& record) {
  auto document = encodeArtifact(record);
  if (!document) return std::unexpected(document.error());
  auto opened = openForWriting(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  const char* data = document->data();
  size_t left = document->size();
  while (left > 0) {
    // write may take fewer bytes than asked: if 60 of 100 are taken, the next round starts at byte
    // 60 with 40 left.
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(pathErrorText("write", path, code));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Some file systems report a failed write only at close, so this result decides success too.
  if (::close(fd) != 0) return fail(pathErrorText("close", path, errno));
  return {};
}

}  // namespace quorvane
