#include "plan_document.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "support/syserror.h"
#include "support/url.h"
#include "template/utf8.h"

namespace quorvane {
namespace {

void appendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          // Bytes that are not well-formed UTF-8 are written as U+FFFD, one
          // each, as the decoder takes them.
          length = 0;
          const bool malformed = tmpl::decodeRune(text, length) == tmpl::kRuneError && length == 1;
          out += malformed ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length);
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// Writes "key": and the value's text after it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter& key(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    appendString(out_, name);
    out_ += ": ";
    return *this;
  }
  ObjectWriter& text(std::string_view name, std::string_view value) {
    key(name);
    appendString(out_, value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view name, bool value) {
    key(name).out_ += value ? "true" : "false";
    return *this;
  }
  ObjectWriter& number(std::string_view name, std::size_t value) {
    key(name).out_ += std::to_string(value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "  "NAME": [\n    ENTRY,\n    ENTRY\n  ],\n", or "[]" when empty.
template <class T, class Write>
void appendList(std::string& out, std::string_view name, const std::vector<T>& entries, Write write) {
  out += "  ";
  appendString(out, name);
  out += ": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    write(entries[i]);
  }
  out += entries.empty() ? "],\n" : "\n  ],\n";
}

bool moves(const PlanDocument::Repository& repository) {
  return !repository.from || *repository.from != repository.to;
}

}  // namespace

std::string encodePlanDocument(const PlanDocument& plan) {
  std::string out = "{\n  ";
  appendString(out, "namespace");
  out += ": ";
  appendString(out, plan.namespaceName);
  out += ",\n  \"createNamespace\": ";
  out += plan.createNamespace ? "true" : "false";
  out += ",\n";
  std::size_t changed = 0;
  appendList(out, "manifests", plan.manifests, [&](const PlanDocument::Manifest& manifest) {
    if (manifest.changed) ++changed;
    ObjectWriter(out)
        .text("source", redactUrl(manifest.source))
        .text("commit", manifest.commit)
        .text("file", manifest.file)
        .boolean("changed", manifest.changed)
        .text("diff", manifest.diff);
  });
  std::size_t moving = 0;
  appendList(out, "repositories", plan.repositories, [&](const PlanDocument::Repository& repository) {
    ObjectWriter entry(out);
    entry.text("uri", redactUrl(repository.uri));
    if (repository.from) {
      entry.text("from", *repository.from);
    } else {
      entry.key("from");
      out += "null";
    }
    entry.text("to", repository.to).boolean("moves", moves(repository));
    if (moves(repository)) ++moving;
  });
  appendList(out, "prune", plan.prune, [&](const PlanDocument::Pruned& pruned) {
    ObjectWriter(out).text("ref", pruned.ref).text("source", redactUrl(pruned.source));
  });
  out += "  \"summary\": ";
  ObjectWriter(out)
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
  mode_t mode = 0644;
  struct stat existing {};
  // The permissions only: a setuid, setgid or sticky bit of the old file
  // never passes to the document.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;

  std::string temporary = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(pathErrorText("open", path, errno));
  // Errors name the file the user asked for, not the temporary one.
  auto abandon = [&](std::string_view operation, int code) {
    ::unlink(temporary.c_str());
    return fail(pathErrorText(operation, path, code));
  };
  if (::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return abandon("chmod", code);
  }
  std::string_view left = document;
  while (!left.empty()) {
    ssize_t written = ::write(fd, left.data(), left.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return abandon("write", code);
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return {};
}

}  // namespace quorvane
