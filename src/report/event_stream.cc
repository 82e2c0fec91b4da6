#include "report/event_stream.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "support/json.h"
#include "support/output_file.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

const char* namespaceStateText(NamespaceState state) {
  switch (state) {
    case NamespaceState::created:
      return "created";
    case NamespaceState::missing:
      return "missing";
    case NamespaceState::present:
      break;
  }
  return "present";
}

// kubectl's output as lines, without their line feeds.
std::vector<std::string> outputLines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    lines.emplace_back(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return lines;
}

// "2027-01-02T10:00:00.123Z" for a moment in milliseconds since the epoch.
std::string rfc3339(long long milliseconds) {
  long long seconds = milliseconds / 1000;
  long long fraction = milliseconds % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const std::time_t moment = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&moment, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

}  // namespace

EventStream::EventStream(int fd, std::string path, Clock clock)
    : file_(fd), path_(std::move(path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

Result<std::unique_ptr<EventStream>> EventStream::open(const std::string& path, Clock clock) {
  auto opened = openOutputFile(path, OutputMode::replace);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<EventStream>(new EventStream(*opened, path, std::move(clock)));
}

std::string EventStream::timeNow() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  if (now > lastMilliseconds_) lastMilliseconds_ = now;
  return rfc3339(lastMilliseconds_);
}

Result<void> EventStream::emit(std::string_view type, const std::function<void(JsonObject&)>& fields) {
  if (ended_) return fail("write " + path_ + ": the stream has ended");
  if (failed_) return std::unexpected(*failed_);
  std::string line;
  {
    JsonObject object(line);
    object.text("time", timeNow()).text("type", type);
    fields(object);
  }
  line += '\n';
  if (int code = writeAll(file_.get(), line); code != 0) {
    failed_ = Error{pathErrorText("write", path_, code)};
    return std::unexpected(*failed_);
  }
  return {};
}

Result<void> EventStream::run(const RunEvent& event) {
  return emit("run", [&](JsonObject& object) {
    object.text("namespace", event.namespaceName)
        .boolean("dryRun", event.dryRun)
        .boolean("wait", event.wait)
        .boolean("prune", event.prune)
        .boolean("rollback", event.rollback)
        .boolean("detailedExitcode", event.detailedExitcode);
    if (event.stateStore.empty()) {
      object.null("stateStore");
    } else {
      object.text("stateStore", event.stateStore);
    }
    object.text("applyOrder", event.applyOrder)
        .boolean("applyBatch", event.applyBatch)
        .boolean("serverSideApply", event.serverSideApply)
        .boolean("forceConflicts", event.forceConflicts);
  });
}

Result<void> EventStream::namespaceState(std::string_view name, NamespaceState state) {
  return emit("namespace", [&](JsonObject& object) {
    object.text("namespace", name).text("state", namespaceStateText(state));
  });
}

Result<void> EventStream::apply(const ApplyEvent& event) {
  return emit("apply", [&](JsonObject& object) {
    object.text("source", redactUrl(event.source)).text("commit", event.commit).text("file", event.file);
    if (event.wave) object.number("wave", *event.wave).text("stage", event.stage);
    object.texts("output", outputLines(event.output))
        .boolean("ok", event.ok)
        .booleanOrNull("changed", event.changed);
  });
}

Result<void> EventStream::repository(const RepositoryEvent& event) {
  return emit("repository", [&](JsonObject& object) {
    object.text("uri", redactUrl(event.uri))
        .textOrNull("from", event.from)
        .text("to", event.to)
        .boolean("moved", !event.from || *event.from != event.to)
        .boolean("recorded", event.recorded);
  });
}

Result<void> EventStream::ready(std::string_view ref, std::string_view source) {
  return emit("ready",
              [&](JsonObject& object) { object.text("ref", ref).text("source", redactUrl(source)); });
}

Result<void> EventStream::notReady(std::string_view ref, std::string_view source, std::string_view reason) {
  return emit("not-ready", [&](JsonObject& object) {
    object.text("ref", ref).text("source", redactUrl(source)).text("reason", reason);
  });
}

Result<void> EventStream::pruned(std::string_view ref, std::string_view source) {
  return emit("pruned",
              [&](JsonObject& object) { object.text("ref", ref).text("source", redactUrl(source)); });
}

Result<void> EventStream::end(int status, std::string_view error) {
  Result<void> written = emit("end", [&](JsonObject& object) {
    object.number("status", status);
    if (error.empty()) {
      object.null("error");
    } else {
      object.text("error", error);
    }
  });
  if (!written) return written;
  ended_ = true;
  if (int code = file_.close(); code != 0) {
    failed_ = Error{pathErrorText("close", path_, code)};
    return std::unexpected(*failed_);
  }
  return {};
}

}  // namespace quorvane
