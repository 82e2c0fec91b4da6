// Differential test of the template engine against Go's html/template.
//
// Every case of tests/template-corpus is rendered by the Go reference
// renderer (tests/world/gotemplate, built here with the local Go toolchain)
// and by this engine; both must give the same outcome (ok, parse error or
// execution error), the same output bytes (the partial output on an execution
// error) and the same error text. Where this tool deliberately differs from
// Go, tests/template-corpus/overrides holds the expected outcome instead.
//
// The engine renders in a child process, so that a hang or a crash fails
// that case alone. QUORVANE_CORPUS_FILTER=text restricts the run to the
// cases whose name contains that text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "template/template.h"

namespace quorvane::tmpl {
namespace {

namespace fs = std::filesystem;

// One template of the corpus. The name is the stem of its file, a "/" and the name in its header,
// which is also how an override refers to it.
struct Case {
  std::string name;
  // Cleared by the header option "funcs=none"; the template is then parsed with an empty function
  // table.
  bool manifestFunctions = true;
  // Set by the header option "novars": both renderers then get no variables at all instead of
  // those of the vars file.
  bool noVars = false;
  std::string text;
};

// What one rendering gave. The defaulted comparison covers the three fields, so two outcomes with
// the same status still differ when a byte of output or error text does.
struct Outcome {
  std::string status;  // "ok", "parse" or "exec"; for this engine also "hang" or "crash"
  std::string output;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Takes the place of Go's outcome as a whole: a field that the overrides file leaves out is
// expected to be empty, not taken from Go.
struct Override {
  Outcome outcome;
  std::string why;
};

fs::path corpusDir() { return fs::path(QUORVANE_SOURCE_DIR) / "tests" / "template-corpus"; }

// Reads in binary, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error; callers that need the content must check for that.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", with no
// empty line at the end. A last line without a newline counts as well.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Undoes the corpus escapes \\ \n \r \t \0 \xHH.
Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has none.
    if (++i == text.size()) return fail("dangling backslash");
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // Takes the one digit only: "\012" is a NUL byte followed by "12".
      case '0': out += '\0'; break;
      case 'x': {
        // Here i stands on the "x", so both digits must lie at i + 1 and i + 2. For the text "\x4"
        // the size is 3 and i is 1, and 1 + 2 >= 3 refuses it.
        if (i + 2 >= text.size()) return fail("short \\x escape");
        std::string hex(text.substr(i + 1, 2));
        char* end = nullptr;
        long value = std::strtol(hex.c_str(), &end, 16);
        // strtol stops at the first character that is no hex digit: for "4g" it ends after one
        // character, not two.
        if (end != hex.c_str() + 2) return fail("bad \\x escape");
        out += static_cast<char>(value);
        // Leaves i on the second digit; the loop's own step then moves past it.
        i += 2;
        break;
      }
      default: return fail(std::string("unknown escape \\") + text[i]);
    }
  }
  return out;
}

// Shows bytes readably in failure messages.
std::string quote(std::string_view bytes) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
  // characters below. They are passed on as they are, which keeps UTF-8 text readable.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reads lines of the form NAME=value, with escapes in the value. The first "=" splits the line, so
// "A=b=c" sets A to "b=c". A name given twice keeps its last value.
Result<Variables> loadVars() {
  Variables vars;
  for (const std::string& line : splitLines(readFile(corpusDir() / "vars"))) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("vars: no '=' in " + line);
    auto value = unescape(std::string_view(line).substr(eq + 1));
    if (!value) return fail("vars: " + line.substr(0, eq) + ": " + value.error().message);
    vars[line.substr(0, eq)] = *value;
  }
  // Also catches a vars file that could not be read, since readFile returns an empty string for
  // it.
  if (vars.empty()) return fail("vars: no variables in " + (corpusDir() / "vars").string());
  return vars;
}

Result<std::vector<Case>> loadCases() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpusDir())) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting gives the cases the same order in each run.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path& file : files) {
    std::string prefix = file.stem().string() + "/";
    std::optional<Case> current;
    bool escaped = false;
    std::vector<std::string> body;
    // Completes the case collected so far and appends it to the list. It runs at each header and
    // once more at the end of the file, and does nothing while no header has been seen.
    auto flush = [&]() -> Result<void> {
      if (!current) return {};
      std::string text;
      // Newlines go between the lines, not after the last, so a text ends in a newline only when
      // its body ends in an empty line: the lines "a" and "" give "a\n". Escapes are undone after
      // the joining, so error messages can name the case.
      for (size_t i = 0; i < body.size(); ++i) text += (i ? "\n" : "") + body[i];
      if (escaped) {
        auto plain = unescape(text);
        if (!plain) return fail(current->name + ": " + plain.error().message);
        text = *plain;
      }
      current->text = std::move(text);
      cases.push_back(std::move(*current));
      return {};
    };
    for (const std::string& line : splitLines(readFile(file))) {
      if (!line.starts_with("=== ")) {
        // Lines before the first header belong to no case and are dropped, which leaves room for
        // notes at the top of a file.
        if (current) body.push_back(line);
        continue;
      }
      if (auto done = flush(); !done) return std::unexpected(done.error());
      std::istringstream header(line.substr(4));
      std::string name, option;
      if (!(header >> name)) return fail(file.string() + ": header without a name");
      current = Case{};
      current->name = prefix + name;
      escaped = false;
      body.clear();
      while (header >> option) {
        if (option == "funcs=none") {
          current->manifestFunctions = false;
        } else if (option == "novars") {
          current->noVars = true;
        } else if (option == "escaped") {
          escaped = true;
        } else {
          return fail(current->name + ": unknown option " + option);
        }
      }
    }
    // No header follows the last case, so it is completed here.
    if (auto done = flush(); !done) return std::unexpected(done.error());
  }
  return cases;
}

Result<std::map<std::string, Override>> loadOverrides() {
  std::map<std::string, Override> overrides;
  Override* current = nullptr;
  for (const std::string& line : splitLines(readFile(corpusDir() / "overrides"))) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("=== ")) {
      // The pointer stays valid while more overrides are added, because a std::map does not move
      // its elements. A header that occurs twice leads to the same entry, and later lines replace
      // earlier values.
      current = &overrides[line.substr(4)];
      continue;
    }
    // The key ends at the first colon and the value starts after the first ": ", so "error: a: b"
    // has the key "error" and the value "a: b". A line "output:" gives an empty value.
    size_t colon = line.find(": ");
    std::string key = line.substr(0, line.find(':'));
    std::string raw = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (!current) return fail("overrides: entry before a header: " + line);
    auto value = unescape(raw);
    if (!value) return fail("overrides: " + value.error().message);
    if (key == "why") {
      current->why = *value;
    } else if (key == "status") {
      current->outcome.status = *value;
    } else if (key == "output") {
      current->outcome.output = *value;
    } else if (key == "error") {
      current->outcome.error = *value;
    } else {
      return fail("overrides: unknown key in " + line);
    }
  }
  return overrides;
}

std::optional<fs::path> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current directory.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs argv in `workdir` with extra environment entries, stdin and stdout
// redirected to files (stderr to `errFile`), and returns the exit status.
int runProcess(const std::vector<std::string>& argv, const fs::path& workdir,
               const std::vector<std::string>& env, const fs::path& inFile,
               const fs::path& outFile, const fs::path& errFile) {
  // The child sets up its files and environment and then becomes the program, so none of this
  // changes the test process. A failure before or in execv shows up as exit status 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(inFile.c_str(), O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before the change of directory, so relative file names refer to the
    // caller's directory. The program is started after it, and execv does not search PATH, so
    // argv[0] has to be a path.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(workdir.c_str()) != 0) {
      ::_exit(127);
    }
    // putenv keeps the pointer instead of copying the text. The strings belong to the caller's
    // vector, whose copy in the child lasts until execv.
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A program ended by a signal gives 128 plus the signal number, as in a shell: SIGKILL, which is
  // 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The Go build cache is shared under the build directory; everything else
// lives in a directory of this process, since test runners may start several
// test processes at once.
fs::path cacheDir() { return fs::canonical("/proc/self/exe").parent_path() / "gotemplate"; }

fs::path scratchDir() {
  // The directory is made on the first call only. Once corpus() has removed it, later calls return
  // the same path without making it again.
  static const fs::path dir = [] {
    fs::path path = cacheDir() / ("run-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

// Builds the Go reference renderer under the build directory.
Result<fs::path> buildReference() {
  auto go = findOnPath("go");
  if (!go) {
    return fail(
        "the Go toolchain ('go') is not on PATH: the reference renderer cannot be built "
        "(scripts/install-deps installs golang-go)");
  }
  fs::path dir = scratchDir();
  fs::path binary = dir / "gotemplate";
  fs::path source = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "world" / "gotemplate";
  std::vector<std::string> env = {"GOCACHE=" + (cacheDir() / "cache").string(),
                                  "GOPATH=" + (cacheDir() / "gopath").string(), "GOFLAGS=-mod=mod",
                                  "GOPROXY=off", "GO111MODULE=on", "CGO_ENABLED=0"};
  int status = runProcess({go->string(), "build", "-o", binary.string(), "."}, source, env,
                          "/dev/null", dir / "build.out", dir / "build.err");
  if (status != 0) {
    return fail("building the Go reference renderer failed (status " + std::to_string(status) +
                "): " + readFile(dir / "build.err"));
  }
  return binary;
}

// Puts the length in front, so a field may hold newlines and NUL bytes: "a\nb" is written as
// "3\na\nb\n". The final newline is not counted in the length.
void writeField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += '\n';
  out += field;
  out += '\n';
}

// The reverse of writeField. It moves pos past the field only on success, so a caller can try
// again from the same place with more input.
Result<std::string> readField(std::string_view in, size_t& pos) {
  size_t newline = in.find('\n', pos);
  if (newline == std::string_view::npos) return fail("truncated reference output");
  size_t length = std::stoul(std::string(in.substr(pos, newline - pos)));
  // The last 1 is the newline after the field. For "3\nabc\n" the newline is at 1, and 1 + 1 + 3 +
  // 1 = 6 is just the size; one byte less is reported as truncated.
  if (newline + 1 + length + 1 > in.size()) return fail("truncated reference field");
  std::string field(in.substr(newline + 1, length));
  pos = newline + 1 + length + 1;
  return field;
}

// Renders every case with Go in one batch run.
Result<std::map<std::string, Outcome>> renderWithGo(const fs::path& binary,
                                                    const std::vector<Case>& cases,
                                                    const Variables& vars) {
  std::string input;
  for (const Case& c : cases) {
    writeField(input, c.name);
    writeField(input, c.manifestFunctions ? "manifest" : "none");
    writeField(input, c.text);
    // The count tells the reader how many pairs of name and value follow; without variables it is
    // 0 and the next case comes directly after.
    writeField(input, std::to_string(c.noVars ? 0 : vars.size()));
    if (c.noVars) continue;
    for (const auto& [name, value] : vars) {
      writeField(input, name);
      writeField(input, value);
    }
  }
  fs::path dir = scratchDir();
  // The temporary stream is closed at the end of this statement, so the whole batch is in the file
  // before the renderer is started.
  std::ofstream(dir / "batch.in", std::ios::binary) << input;
  int status = runProcess({binary.string(), "batch"}, dir, {}, dir / "batch.in", dir / "batch.out",
                          dir / "batch.err");
  if (status != 0) {
    return fail("the Go reference renderer failed (status " + std::to_string(status) +
                "): " + readFile(dir / "batch.err"));
  }
  std::string output = readFile(dir / "batch.out");
  std::map<std::string, Outcome> outcomes;
  size_t pos = 0;
  while (pos < output.size()) {
    // The answer to a case is four fields: its name, status, output and error.
    std::string fields[4];
    for (std::string& field : fields) {
      auto value = readField(output, pos);
      if (!value) return std::unexpected(value.error());
      field = std::move(*value);
    }
    outcomes[fields[0]] = Outcome{fields[1], fields[2], fields[3]};
  }
  // The outcomes are kept by name, so two cases with the same name also make the numbers differ.
  if (outcomes.size() != cases.size()) {
    return fail("the Go reference renderer answered " + std::to_string(outcomes.size()) + " of " +
                std::to_string(cases.size()) + " cases");
  }
  return outcomes;
}

// Output written before an execution error is kept, since the comparison with Go covers it too.
Outcome executeOnce(const Template& tmpl, const Variables& vars) {
  std::ostringstream out;
  auto done = tmpl.execute(out, vars);
  if (!done) return Outcome{"exec", out.str(), done.error().message};
  return Outcome{"ok", out.str(), ""};
}

// Renders a case with this engine. The template is executed twice, since
// the escaping of the first execution is kept for later ones: both must agree.
std::pair<Outcome, std::optional<Outcome>> renderWithEngine(const Case& c, const Variables& vars) {
  static const FunctionTable none;
  auto tmpl = Template::parse("config", c.text, c.manifestFunctions ? manifestFunctions() : none);
  // A template that does not parse cannot be executed, so there is no second outcome to compare.
  if (!tmpl) return {Outcome{"parse", "", tmpl.error().message}, std::nullopt};
  const Variables empty;
  const Variables& data = c.noVars ? empty : vars;
  Outcome first = executeOnce(*tmpl, data);
  Outcome second = executeOnce(*tmpl, data);
  return {first, second};
}

// A write to a pipe may take only part of the bytes, or be interrupted by a signal before it takes
// any; the loop goes on with the rest.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

using EngineResult = std::pair<Outcome, std::optional<Outcome>>;

// Generous, since sanitizer builds are slow on deep template recursion: the
// self-recursion case alone takes 3 s on an idle machine and ten times that
// on a loaded one. A hang is still caught, only later.
constexpr int kCaseSeconds = 120;

// Reads one reply of a rendering child, or nothing while it is incomplete.
std::optional<EngineResult> takeReply(const std::string& buffer, size_t& pos) {
  // Reads with a position of its own and moves pos only when the seven fields are there. A reply
  // cut off in the middle is thus read again from its start when more bytes have come.
  size_t at = pos;
  std::string fields[7];
  for (std::string& field : fields) {
    auto value = readField(buffer, at);
    if (!value) return std::nullopt;
    field = std::move(*value);
  }
  pos = at;
  Outcome first{fields[0], fields[1], fields[2]};
  // The fields are the first outcome, the second outcome and a marker. After a parse error the
  // child fills the second with a copy of the first, and the marker "parsed" says to ignore it.
  if (fields[6] != "executed") return EngineResult{first, std::nullopt};
  return EngineResult{first, Outcome{fields[3], fields[4], fields[5]}};
}

// Renders the cases in a child process that replies case by case. When the
// engine hangs (no reply within kCaseSeconds) or crashes on a case, that case
// gets the status "hang" or "crash" and a new child carries on with the next
// one, so the rest of the corpus is still checked.
std::vector<EngineResult> renderIsolated(const std::vector<const Case*>& cases,
                                         const Variables& vars) {
  std::vector<EngineResult> results;
  while (results.size() < cases.size()) {
    // The number of results is also the index of the next case. Each pass adds at least one
    // result, even when pipe or fork fails, so the loop ends.
    const size_t first = results.size();
    int fds[2];
    if (::pipe(fds) != 0) {
      results.push_back({Outcome{"crash", "", "pipe failed"}, std::nullopt});
      continue;
    }
    pid_t pid = ::fork();
    // The child gets the cases and variables with the copied memory, so only replies go through
    // the pipe. If the case at index 4 hangs, its result is added by the parent and the next child
    // starts at index 5.
    if (pid == 0) {
      ::close(fds[0]);
      for (size_t i = first; i < cases.size(); ++i) {
        auto [once, twice] = renderWithEngine(*cases[i], vars);
        std::string reply;
        for (const Outcome& o : {once, twice.value_or(once)}) {
          writeField(reply, o.status);
          writeField(reply, o.output);
          writeField(reply, o.error);
        }
        writeField(reply, twice ? "executed" : "parsed");
        // _exit leaves out the exit handlers and does not flush the stdio buffers copied from the
        // parent, which could print test output twice.
        if (!writeAll(fds[1], reply)) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      results.push_back({Outcome{"crash", "", "fork failed"}, std::nullopt});
      continue;
    }
    std::string buffer;
    size_t pos = 0;
    bool timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaseSeconds);
    while (results.size() < cases.size()) {
      // One read can bring several replies, so the buffer is emptied of complete ones before
      // waiting for more. Each reply starts the time limit anew: it applies to a case, not to the
      // whole run.
      if (auto reply = takeReply(buffer, pos)) {
        results.push_back(std::move(*reply));
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaseSeconds);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd readable{fds[0], POLLIN, 0};
      int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      // Neither a timeout nor an interrupted poll decides anything here; the next pass works out
      // the time left and stops if there is none.
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes means that the child has ended. This works only because the parent
      // closed its own writing end above; otherwise the pipe would stay open and a crash would
      // look like a hang.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // A hanging child would not end by itself, and the waitpid below would block on it.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (results.size() == cases.size()) break;
    // Replies come in the order of the cases, so the one to blame is the first without a result,
    // and that is where push_back puts the outcome.
    if (timedOut) {
      results.push_back(
          {Outcome{"hang", "", "no result after " + std::to_string(kCaseSeconds) + " s"},
           std::nullopt});
    } else {
      std::string how = WIFSIGNALED(status)
                            ? "killed by signal " + std::to_string(WTERMSIG(status))
                            : "exit status " + std::to_string(WEXITSTATUS(status));
      results.push_back({Outcome{"crash", "", how}, std::nullopt});
    }
  }
  return results;
}

// The error is shown for a status other than "ok" even when it is empty, since an error text that
// is missing can be the difference.
std::string describe(const Outcome& o) {
  std::string text = "status " + o.status + ", output " + quote(o.output);
  if (!o.error.empty() || o.status != "ok") text += ", error " + quote(o.error);
  return text;
}

struct Corpus {
  Variables vars;
  std::vector<Case> cases;
  std::map<std::string, Override> overrides;
  // Go's outcomes by case name. Empty when a part of the corpus failed to load or the reference
  // could not be built or run, which is what the tests check first.
  std::map<std::string, Outcome> go;
};

// Loads the corpus and the Go outcomes once for all tests of this file.
const Corpus& corpus() {
  // A static local, so the reference is built and run once however many tests ask. Failures
  // recorded in here count for the test that calls first; a later one fails by its own check for
  // outcomes.
  static const Corpus loaded = [] {
    Corpus c;
    auto vars = loadVars();
    if (!vars) ADD_FAILURE() << vars.error().message;
    auto cases = loadCases();
    if (!cases) ADD_FAILURE() << cases.error().message;
    auto overrides = loadOverrides();
    if (!overrides) ADD_FAILURE() << overrides.error().message;
    // Checked after the three loads, so that one run reports the mistakes of all three.
    if (!vars || !cases || !overrides) return c;
    c.vars = std::move(*vars);
    c.cases = std::move(*cases);
    c.overrides = std::move(*overrides);
    auto binary = buildReference();
    // A failed build is passed on as the error of the rendering, so both are reported in one place
    // below.
    auto go = binary ? renderWithGo(*binary, c.cases, c.vars)
                     : Result<std::map<std::string, Outcome>>(std::unexpected(binary.error()));
    // Cleaning up is not part of the test: with an error code, remove_all reports a failure there
    // and the result is left unused.
    std::error_code ignored;
    fs::remove_all(scratchDir(), ignored);
    if (!go) {
      ADD_FAILURE() << go.error().message;
      return c;
    }
    c.go = std::move(*go);
    return c;
  }();
  return loaded;
}

TEST(TemplateConformance, CorpusIsWellFormed) {
  const Corpus& c = corpus();
  ASSERT_FALSE(c.go.empty()) << "no reference outcomes";
  // A lower bound, so that the test does not pass on a corpus of which a large part was not found.
  EXPECT_GE(c.cases.size(), 300u);
  std::map<std::string, int> seen;
  for (const Case& cs : c.cases) {
    EXPECT_EQ(++seen[cs.name], 1) << "duplicate case name " << cs.name;
  }
  // An override must name a case and still differ from Go; otherwise it is
  // stale and hides nothing, or hides a case that no longer exists.
  for (const auto& [name, override] : c.overrides) {
    auto go = c.go.find(name);
    if (go == c.go.end()) {
      ADD_FAILURE() << "override for unknown case " << name;
      continue;
    }
    EXPECT_NE(go->second, override.outcome) << "override agrees with Go, drop it: " << name;
    EXPECT_FALSE(override.why.empty()) << "override without a reason: " << name;
    // Also catches an override without a status line, whose status is empty, and rules out
    // expecting "hang" or "crash".
    EXPECT_TRUE(override.outcome.status == "ok" || override.outcome.status == "parse" ||
                override.outcome.status == "exec")
        << name;
  }
}

TEST(TemplateConformance, EngineAgreesWithReference) {
  const Corpus& c = corpus();
  ASSERT_FALSE(c.go.empty()) << "no reference outcomes";
  const char* filter = std::getenv("QUORVANE_CORPUS_FILTER");
  std::vector<const Case*> selected;
  for (const Case& cs : c.cases) {
    // The pointers refer to the static corpus and stay valid. An empty filter text is found in
    // each name and so selects the whole corpus.
    if (!filter || cs.name.find(filter) != std::string::npos) selected.push_back(&cs);
  }
  const std::vector<EngineResult> results = renderIsolated(selected, c.vars);
  std::vector<std::string> disagreeing;
  for (size_t i = 0; i < selected.size(); ++i) {
    const Case& cs = *selected[i];
    auto override = c.overrides.find(cs.name);
    const Outcome& want =
        override != c.overrides.end() ? override->second.outcome : c.go.at(cs.name);
    // renderIsolated returns one result per selected case in the same order, so the index joins
    // the two lists.
    const auto& [got, again] = results[i];
    bool agrees = got == want;
    if (!agrees) {
      ADD_FAILURE() << "case " << cs.name << "\n  template: " << quote(cs.text)
                    << "\n  want: " << describe(want) << "\n  got:  " << describe(got);
    } else if (again && *again != got) {
      agrees = false;
      ADD_FAILURE() << "case " << cs.name << ": a second execution differs from the first\n"
                    << "  first:  " << describe(got) << "\n  second: " << describe(*again);
    }
    // Collected for the summary below, where the names stand together and can be used for the
    // filter.
    if (!agrees) disagreeing.push_back(cs.name);
  }
  if (!disagreeing.empty()) {
    std::string list;
    for (const std::string& name : disagreeing) list += "\n  " + name;
    ADD_FAILURE() << disagreeing.size() << " of " << selected.size()
                  << " corpus cases disagree with the reference:" << list;
  }
}

}  // namespace
}  // namespace quorvane::tmpl
