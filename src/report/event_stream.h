// The run's events as JSON lines (-events FILE), for a later step or a bot
// that follows the run as it goes: the file is emptied when the stream opens,
// then each event is one line, written with one write as it happens, so a
// reader tailing the file sees every line once it is whole.
//
// Every line is one JSON object, "time" and "type" first, then the fields of
// its type in this order (strings escaped by support/json.h, bytes that are
// not UTF-8 as U+FFFD, passwords in URIs and sources masked by redactUrl):
//   run         namespace, dryRun, wait, prune, rollback, detailedExitcode,
//               stateStore (string or null), applyOrder, applyBatch,
//               serverSideApply, forceConflicts
//   namespace   namespace, state ("present", "created", or in a dry run
//               "missing": it would be created)
//   apply       source ("local" or the URI), commit ("" for the local
//               folder), file (as the apply line names it), [wave, stage:
//               only with applyOrder "kinds"], output (kubectl's output
//               lines; in a dry run the diff's), ok, changed (a dry run: the
//               file would change; null otherwise)
//   repository  uri, from (null when nothing was recorded), to, moved (from
//               is null or differs from to), recorded (the commit was written
//               to the state store)
//   ready       ref, source (the file as the apply line named it)
//   not-ready   ref, source, reason
//   pruned      ref, source ("local" or the URI); in a dry run, would be
//   end         status (the exit status), error (the fatal line, or null)
// "time" is the moment of writing in UTC, RFC 3339 with milliseconds
// ("2027-01-02T10:00:00.123Z"), never earlier than the line before it, even
// when the system clock goes back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/descriptor.h"
#include "support/error.h"

namespace quorvane {

class JsonObject;

// The options of a run that change what it does.
struct RunEvent {
  std::string namespaceName;
  bool dryRun = false;
  bool wait = false;
  bool prune = false;
  bool rollback = false;
  bool detailedExitcode = false;
  // "redis", "kubernetes" or "kubernetes:NAMESPACE"; empty: no state store.
  // Never an address: it may hold a password.
  std::string stateStore;
  std::string applyOrder = "files";
  bool applyBatch = false;
  bool serverSideApply = false;
  bool forceConflicts = false;
};

enum class NamespaceState { present, created, missing };

struct ApplyEvent {
  std::string source;  // "local" or the repository's URI
  std::string commit;  // empty for the local folder
  std::string file;    // as the apply line names it
  // With applyOrder "kinds": the part's wave and stage ("definitions"...).
  std::optional<long long> wave;
  std::string stage;
  // kubectl's output as it printed it; written as its lines, without their
  // line feeds (a last line feed ends the last line rather than adding an
  // empty one).
  std::string output;
  bool ok = true;
  std::optional<bool> changed;  // a dry run: whether the file would change
};

struct RepositoryEvent {
  std::string uri;
  std::optional<std::string> from;  // the commit recorded before; none: none was
  std::string to;
  bool recorded = false;
};

class EventStream {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates `path` (mode 0644) or empties it, keeping its mode. `clock`
  // gives the time of each line (the system clock when empty).
  // Errors: openOutputFile's ("open PATH: TEXT", "chmod PATH: TEXT").
  [[nodiscard]] static Result<std::unique_ptr<EventStream>> open(const std::string& path, Clock clock = {});

  // Each writes its line. Errors: "write PATH: TEXT" when the line could not
  // be written whole; from then on every call writes nothing and returns that
  // error again, so the run stops at the event where it failed. end also
  // closes the file ("close PATH: TEXT"); a call after end returns
  // "write PATH: the stream has ended".
  [[nodiscard]] Result<void> run(const RunEvent& event);
  [[nodiscard]] Result<void> namespaceState(std::string_view name, NamespaceState state);
  [[nodiscard]] Result<void> apply(const ApplyEvent& event);
  [[nodiscard]] Result<void> repository(const RepositoryEvent& event);
  [[nodiscard]] Result<void> ready(std::string_view ref, std::string_view source);
  [[nodiscard]] Result<void> notReady(std::string_view ref, std::string_view source, std::string_view reason);
  [[nodiscard]] Result<void> pruned(std::string_view ref, std::string_view source);
  // `error`: the fatal line; empty when the run succeeded (written as null).
  [[nodiscard]] Result<void> end(int status, std::string_view error);

 private:
  EventStream(int fd, std::string path, Clock clock);
  // The time of a new line: the clock's, or the last line's when the clock
  // went back.
  std::string timeNow();
  // Writes the line of an event of `type` whose fields `fields` adds, or
  // returns the error (see above).
  Result<void> emit(std::string_view type, const std::function<void(JsonObject&)>& fields);

  FileDescriptor file_;
  std::string path_;
  Clock clock_;
  long long lastMilliseconds_ = 0;
  std::optional<Error> failed_;
  bool ended_ = false;
};

}  // namespace quorvane
