// A deployment run of the built binary over a local manifest folder, against
// the recording kubectl stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/log.h"
#include "world/servers.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class RunTest : public ::testing::Test, public Workspace {
 protected:
  // The base directory exists before any run, so tests that use it do not depend on the binary
  // creating it. BaseDirectoryIsCreatedPrivate covers that separately.
  RunTest() { std::filesystem::create_directories(baseDir()); }

  void writeConfig(const std::string& text) const { write("config.yaml", text); }
  // A configuration that keeps rendered files inside the test's directory.
  void writeConfigWithBase(const std::string& more = "") const {
    // The text in more must be whole config lines, since it is placed after the baseDir line. That
    // shifts it down by one line, so tests that expect a line number in a config error call
    // writeConfig instead.
    writeConfig("baseDir: " + baseDir() + "\n" + more);
  }
  void writeManifest(const std::string& name, const std::string& text,
                     const std::string& folder = "k8s") const {
    // The name may itself contain a folder, as in "zz/inner.yaml", which is how a test gets a
    // directory among the manifests.
    write(folder + "/" + name, text);
  }
};

TEST_F(RunTest, DeploysTheLocalFolderIntoTheDefaultNamespace) {
  writeConfigWithBase();
  writeManifest("app.yaml", "kind: ConfigMap\n");
  // The blank lines and the carriage return around the text must be gone from the log, which shows
  // just "configmap/app created".
  kubectl().script("apply", "stdout", "\r\nconfigmap/app created\n\n");
  // A successful apply drops its standard error, so this text must not show up in the errors
  // checked below.
  kubectl().script("apply", "stderr", "a warning nobody sees\n");

  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(), ElementsAre("Namespace: dev", "namespace/dev created",
                                                 "./k8s/app.yaml", "configmap/app created"));
  EXPECT_THAT(outcome.errors, Not(HasSubstr("nobody sees")));
  auto calls = kubectl().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].arguments, ElementsAre("get", "namespace", "dev"));
  EXPECT_THAT(calls[1].arguments, ElementsAre("create", "namespace", "dev"));
  ASSERT_EQ(calls[2].arguments.size(), 5u);
  // The rendered file gets a new name on each run, so the expected path is taken from the recorded
  // call instead of being spelled out.
  EXPECT_THAT(calls[2].arguments, ElementsAre("-n", "dev", "apply", "-f", calls[2].filePath));
  EXPECT_EQ(calls[2].file, "kind: ConfigMap\n");
}

TEST_F(RunTest, ChoosesTheNamespace) {
  struct Case {
    std::string configLine;
    std::vector<std::string> options;
    std::string expected;
  };
  // The first four cases all fall back to "dev": no line, a blank value, an unset variable and the
  // literal "<no value>". A configured name replaces the default, and the command-line option
  // beats the configured name. The option works with one or two dashes, and with "=" or a separate
  // argument.
  const Case cases[] = {
      {"", {}, "dev"},
      {"namespace:\n", {}, "dev"},
      {"namespace: {{.QUORVANE_UNSET_VARIABLE}}\n", {}, "dev"},
      {"namespace: <no value>\n", {}, "dev"},
      {"namespace: team\n", {}, "team"},
      {"namespace: {{.QUORVANE_TEST_NS}}\n", {}, "from-env"},
      {"namespace: team\n", {"-namespace=opt"}, "opt"},
      {"", {"--namespace", "opt"}, "opt"},
  };
  writeManifest("a.yaml", "x\n");
  for (const Case& c : cases) {
    TempDir records;
    KubectlStandIn kubectl(records.path());
    kubectl.addNamespace(c.expected);
    writeConfigWithBase(c.configLine);
    std::vector<std::string> arguments = {"-config", "config.yaml"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Outcome outcome = runQuorvane(
        runInvocation(kubectl, arguments, workDir(),
                      {{"QUORVANE_TEST_NS", "from-env"}, {"QUORVANE_UNSET_VARIABLE", std::nullopt}}));
    EXPECT_EQ(outcome.exitStatus, 0) << c.configLine << outcome.errors;
    // A fatal check, because the next line reads the first message. It ends the whole test, not
    // just this case.
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_EQ(outcome.logMessages()[0], "Namespace: " + c.expected);
    // The namespace exists already, so it is probed and never created.
    auto lines = kubectl.commandLines();
    ASSERT_EQ(lines.size(), 2u) << c.configLine;
    EXPECT_EQ(lines[0], "get namespace " + c.expected);
    EXPECT_THAT(lines[1], StartsWith("-n " + c.expected + " apply -f "));
  }
}

TEST_F(RunTest, RejectsAnInvalidNamespaceBeforeAnyKubectlCommand) {
  writeManifest("a.yaml", "x\n");
  // Each name breaks one part of the rule: a leading dash (which kubectl could also read as an
  // option), an upper-case letter, an underscore, a space, a trailing dash, a slash, and 64
  // characters where 63 is the limit.
  const std::string invalid[] = {"--server=x", "-n", "Team", "a_b", "a b", "a-", "ns/x",
                                 std::string(64, 'a')};
  for (const std::string& name : invalid) {
    for (bool fromOption : {true, false}) {
      std::vector<std::string> arguments{"-config", "config.yaml"};
      if (fromOption) {
        writeConfigWithBase();
        // The "=" form ties the name to the option, so that a name such as "-n" is taken as its
        // value and not as another option.
        arguments.push_back("-namespace=" + name);
      } else {
        // The single quotes make the name an explicit YAML string, so the namespace check is what
        // rejects it and not the YAML parser.
        writeConfigWithBase("namespace: '" + name + "'\n");
      }
      Outcome outcome = run(arguments);
      EXPECT_EQ(outcome.exitStatus, 1) << name;
      // The match is exact: the rejection is the only message, so not even the "Namespace:" line
      // is logged first.
      EXPECT_THAT(outcome.logMessages(),
                  ElementsAre("Invalid namespace \"" + name +
                              "\": must be 1 to 63 lower-case letters, digits or \"-\", starting "
                              "and ending with a letter or digit"));
      EXPECT_THAT(kubectl().calls(), IsEmpty()) << name;
    }
  }
  // The longest and shortest valid names pass.
  for (const std::string& name : {std::string(63, 'a'), std::string("0")}) {
    writeConfigWithBase();
    Outcome outcome = run({"-config", "config.yaml", "-namespace", name});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  }
}

TEST_F(RunTest, AppliesEveryEntryInByteOrder) {
  writeConfigWithBase();
  // The names are written out of order and with mixed extensions. Hidden files and files without
  // ".yaml" are applied like the others.
  for (std::string name : {"a.yaml", "B.yaml", "9.yaml", "10.yaml", "_x", ".hidden"}) {
    writeManifest(name, "file " + name + "\n");
  }
  writeManifest("empty.yaml", "");
  Outcome outcome = run();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  // Names compare byte by byte, not as numbers or without regard to case: "." (46), "1" (49), "9"
  // (57), "B" (66), "_" (95), "a" (97), "e" (101). So "10.yaml" comes before "9.yaml", and
  // "B.yaml" before "a.yaml".
  const std::vector<std::string> order = {".hidden", "10.yaml", "9.yaml", "B.yaml",
                                          "_x",      "a.yaml",  "empty.yaml"};
  std::vector<std::string> logged;
  for (const std::string& message : outcome.logMessages()) {
    // Only the lines that announce a file start with "./", so this drops the namespace lines and
    // kubectl's output.
    if (message.starts_with("./")) logged.push_back(message);
  }
  std::vector<std::string> expectedLogs, expectedFiles;
  for (const std::string& name : order) {
    expectedLogs.push_back("./k8s/" + name);
    expectedFiles.push_back(name == "empty.yaml" ? "" : "file " + name + "\n");
  }
  EXPECT_THAT(logged, ElementsAreArray(expectedLogs));
  std::vector<std::string> applied;
  // The placeholder tells a call with no recorded file apart from an empty one. Without it, a lost
  // file could pass for empty.yaml, whose expected content is also "".
  for (const auto& call : applies()) applied.push_back(call.file.value_or("<missing>"));
  EXPECT_THAT(applied, ElementsAreArray(expectedFiles));
}

TEST_F(RunTest, RendersIntoPrivateFilesOfTheBaseDirectory) {
  writeConfigWithBase();
  writeManifest("a.yaml", "ns={{.NAMESPACE}} tag=[{{.TAG}}] v={{.VERSION}} q={{.QUOTE}} "
                          "url={{.URL}} none=[{{.QUORVANE_UNSET_VARIABLE}}]\n");
  // The text is the same as in a.yaml, so one expected string serves both calls and only the paths
  // may differ.
  writeManifest("b.yaml", "ns={{.NAMESPACE}} tag=[{{.TAG}}] v={{.VERSION}} q={{.QUOTE}} "
                          "url={{.URL}} none=[{{.QUORVANE_UNSET_VARIABLE}}]\n");
  Outcome outcome = run({"-config", "config.yaml", "-namespace", "live"},
                        {{"NAMESPACE", "from-env"},
                         {"TAG", "env-tag"},
                         {"VERSION", "v1.0+build"},
                         {"QUOTE", "say \"hi\""},
                         {"URL", "x=y"},
                         {"QUORVANE_UNSET_VARIABLE", std::nullopt}});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto calls = applies();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> paths;
  // Characters of the path that have a meaning in a regex are escaped first, so a "." in the
  // directory name matches only a dot. What follows the base directory must be exactly nine
  // digits.
  const std::regex name(std::regex_replace(baseDir(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                           R"(\$&)") +
                        "[0-9]{9}");
  for (const auto& call : calls) {
    // NAMESPACE is the namespace chosen by the option, "live", and not the environment's
    // "from-env". TAG renders empty although the environment sets it. Values are HTML-escaped: "+"
    // becomes "&#43;" and a double quote "&#34;", while "=" stays as it is.
    EXPECT_EQ(call.file, "ns=live tag=[] v=v1.0&#43;build q=say &#34;hi&#34; url=x=y none=[]\n");
    // Rendered manifests may hold values from the environment, so only the owner may read or write
    // them.
    EXPECT_EQ(call.fileMode, "600");
    EXPECT_TRUE(std::regex_match(call.filePath, name)) << call.filePath;
    // The rendered files stay behind.
    EXPECT_TRUE(std::filesystem::exists(call.filePath));
    paths.insert(call.filePath);
  }
  // The set drops duplicates, so two entries prove that each manifest got a file of its own.
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(RunTest, FolderWithTrailingSlashAndAnEntryThatIsNoFile) {
  // The trailing slash must not be doubled in the logged paths: the log shows
  // "./manifests/a.yaml".
  writeConfigWithBase("kubernetesFolder: manifests/\n");
  writeManifest("a.yaml", "a\n", "manifests");
  // This makes "zz" a directory inside the manifest folder. The run treats it as one more entry
  // and does not descend into it, so inner.yaml is never applied.
  writeManifest("zz/inner.yaml", "never\n", "manifests");
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  // The empty message after a.yaml is the output of its apply, which printed nothing. The one
  // after "Failed to apply file:" is the content of "zz", empty because it could not be read.
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Namespace: dev", "namespace/dev created", "./manifests/a.yaml", "",
                          "./manifests/zz", "Failed to apply file:", "",
                          "Failed to apply kubernetes config: Failed to read file manifests/zz: "
                          "read manifests/zz: is a directory"));
  // The failure does not undo earlier work: a.yaml was applied before "zz" was reached.
  EXPECT_EQ(applies().size(), 1u);
}

TEST_F(RunTest, StopsBeforeKubectlOnConfigurationFailures) {
  struct Case {
    std::vector<std::string> arguments;
    std::string config;  // not written when empty
    std::string fatal;   // the whole last line, or its start when ending in "*"
  };
  std::string missing = (workDir() / "absent.yaml").string();
  // The cases follow the stages of loading: the missing option, the missing file, the template and
  // then the YAML. In the unclosed action, the line feed after "{{.X" moves the end of input to
  // the second line, so the error names config:2 but says the action started at config:1.
  const Case cases[] = {
      {{}, "", "Missing required field: config"},
      {{"-namespace", "x"}, "", "Missing required field: config"},
      {{"-config", missing}, "", "open " + missing + ": no such file or directory"},
      {{"-config", "config.yaml"}, "namespace: {{ToUpper \"x\"}}\n",
       "template: config:1: function \"ToUpper\" not defined"},
      {{"-config", "config.yaml"}, "namespace: {{.X\n", "template: config:2: unclosed action started at config:1"},
      {{"-config", "config.yaml"}, "namespace: a: b\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {{"-config", "config.yaml"}, "namespace: [a]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  writeManifest("a.yaml", "x\n");
  for (const Case& c : cases) {
    // The previous case's file must go, or a case that leaves config empty would run with the old
    // one.
    std::filesystem::remove(workDir() / "config.yaml");
    // No baseDir line is added here, so the text under test starts on the first line, as the
    // expected errors say.
    if (!c.config.empty()) writeConfig(c.config);
    Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.fatal;
    auto messages = outcome.logMessages();
    ASSERT_EQ(messages.size(), 1u) << outcome.errors;
    if (c.fatal.ends_with("*")) {
      EXPECT_THAT(messages[0], StartsWith(c.fatal.substr(0, c.fatal.size() - 1)));
    } else {
      EXPECT_EQ(messages[0], c.fatal);
    }
    EXPECT_THAT(kubectl().calls(), IsEmpty());
  }
}

TEST_F(RunTest, MissingManifestFolder) {
  writeConfigWithBase();
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  // The namespace is created before the folder is opened, so a missing folder still leaves a new
  // namespace behind.
  EXPECT_THAT(outcome.logMessages(), ElementsAre("Namespace: dev", "namespace/dev created",
                                                 "open k8s: no such file or directory"));
}

TEST_F(RunTest, ManifestThatFailsToRenderLeavesItsPartialFile) {
  writeConfigWithBase();
  writeManifest("a.yaml", "first\n");
  // The template parses, since the function is known in manifests, and fails only when it runs on
  // the variable that is not set. By then the text before the action has been written out, and
  // "lost" never is.
  writeManifest("b.yaml", "kept part\n{{ToUpper .QUORVANE_UNSET_VARIABLE}}\nlost\n");
  writeManifest("c.yaml", "never\n");
  Outcome outcome = run({"-config", "config.yaml"}, {{"QUORVANE_UNSET_VARIABLE", std::nullopt}});
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = outcome.logMessages();
  // The eight are the namespace, its creation, a.yaml, its empty apply output, b.yaml, the failure
  // heading, the file's content and the final error.
  ASSERT_EQ(messages.size(), 8u) << outcome.errors;
  EXPECT_EQ(messages[4], "./k8s/b.yaml");
  EXPECT_EQ(messages[5], "Failed to apply file:");
  // The log shows the manifest as written, with its action unrendered, while the partial file
  // holds the rendered part only.
  EXPECT_EQ(messages[6], "kept part\n{{ToUpper .QUORVANE_UNSET_VARIABLE}}\nlost");
  EXPECT_THAT(messages[7], StartsWith("Failed to apply kubernetes config: Failed to render "
                                      "template: template: config:2:"));
  // Only a.yaml was applied. The partial b.yaml never reaches kubectl, and the run stops before
  // c.yaml.
  EXPECT_EQ(applies().size(), 1u);
  // Two rendered files: the applied one and the partial one.
  std::vector<std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir())) {
    contents.push_back(readText(entry.path()));
  }
  // Directory iteration has no fixed order, so the contents are compared without regard to it.
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre("first\n", "kept part\n"));
}

TEST_F(RunTest, ManifestThatFailsToParse) {
  writeConfigWithBase();
  // A syntax error is found before any output is produced, so the message says "Failed to create
  // template" where the test above gets "Failed to render template".
  writeManifest("a.yaml", "{{.unclosed\n");
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "Failed to apply kubernetes config: Failed to create template: "
            "template: config:2: unclosed action started at config:1");
  EXPECT_THAT(applies(), IsEmpty());
}

TEST_F(RunTest, BaseDirectoryThatCannotHoldFiles) {
  // Two levels are missing here, "no" and "such". In BaseDirectoryIsCreatedPrivate only the last
  // level is missing, and there the run creates it.
  writeConfig("baseDir: " + (temp().path() / "no" / "such").string() + "/\n");
  writeManifest("a.yaml", "x\n");
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  // The file name is nine digits that differ between runs, so the message is matched as a pattern.
  std::regex expected("Failed to apply kubernetes config: Failed to create temp file: open " +
                      (temp().path() / "no" / "such").string() +
                      "/[0-9]{9}: no such file or directory");
  EXPECT_TRUE(std::regex_match(messages.back(), expected)) << messages.back();
}

TEST_F(RunTest, BaseDirectoryIsCreatedPrivate) {
  // The test only names this directory. The run has to create it, and its permissions are then the
  // run's own choice.
  std::filesystem::path base = temp().path() / "fresh";
  writeConfig("baseDir: " + base.string() + "/\n");
  writeManifest("a.yaml", "x\n");
  Outcome outcome = run();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto permissions = std::filesystem::status(base).permissions();
  // The mask keeps the nine permission bits and leaves out special ones such as the sticky bit.
  // What remains must be 0700.
  EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(RunTest, RefusesAWorkDirectoryOthersMayWriteTo) {
  std::filesystem::path shared = temp().path() / "shared";
  std::filesystem::create_directory(shared);
  writeConfig("baseDir: " + shared.string() + "/\n");
  writeManifest("a.yaml", "x\n");
  for (auto mode : {std::filesystem::perms::group_write, std::filesystem::perms::others_write}) {
    // Setting the mode explicitly avoids the umask, which could clear the very bit under test. The
    // two rounds use 0720 and 0702, so each write bit is refused on its own.
    std::filesystem::permissions(shared, std::filesystem::perms::owner_all | mode);
    Outcome outcome = run();
    EXPECT_EQ(outcome.exitStatus, 1);
    // This is the only message, so the directory is checked before the namespace is logged and
    // before kubectl is called.
    EXPECT_THAT(outcome.logMessages(),
                ElementsAre("Unsafe work directory \"" + shared.string() +
                            "/\": it must belong to this user or root and must not be writable "
                            "by others"));
    EXPECT_THAT(kubectl().calls(), IsEmpty());
  }
  // A sticky directory such as /tmp protects each user's files.
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
}

TEST_F(RunTest, KubectlFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> script;  // file, content
    std::vector<std::string> messages;                          // {BASE} marks the rendered path
  };
  // The "{B}" is replaced below by the path of the rendered b.yaml, which is not known until the
  // run is over.
  const std::string applyB = "Command 'kubectl -n dev apply -f {B}' returned with non-zero code: ";
  // When create fails, its standard output, the command line, its standard error and the status
  // are all logged. When apply fails, its standard error is left out, which is why "hidden" must
  // not appear, and the manifest's content follows instead. A process ended by a signal is
  // reported by the signal's name, not by an exit status. The "apply.2" files affect only the
  // second apply, that of b.yaml.
  const Case cases[] = {
      {"create fails",
       {{"create.status", "1"}, {"create.stdout", "partial\n"}, {"create.stderr", "boom\r\n"}},
       {"Namespace: dev", "partial",
        "Command 'kubectl create namespace dev' returned with non-zero code: exit status 1",
        "boom", "exit status 1"}},
      {"create killed",
       {{"create.signal", "TERM"}, {"create.stdout", ""}},
       {"Namespace: dev", "",
        "Command 'kubectl create namespace dev' returned with non-zero code: signal: terminated",
        "", "signal: terminated"}},
      {"second apply fails",
       {{"apply.2.status", "3"}, {"apply.2.stdout", "error: bad\n"}, {"apply.2.stderr", "hidden\n"}},
       {"Namespace: dev", "namespace/dev created", "./k8s/a.yaml", "", "./k8s/b.yaml", "error: bad",
        applyB + "exit status 3", "Failed to apply file:", "b",
        "Failed to apply kubernetes config: exit status 3"}},
      {"second apply killed",
       {{"apply.2.signal", "KILL"}},
       {"Namespace: dev", "namespace/dev created", "./k8s/a.yaml", "", "./k8s/b.yaml", "",
        applyB + "signal: killed", "Failed to apply file:", "b",
        "Failed to apply kubernetes config: signal: killed"}},
  };
  writeConfigWithBase();
  writeManifest("a.yaml", "a\n");
  writeManifest("b.yaml", "b\n");
  writeManifest("c.yaml", "c\n");
  for (const Case& c : cases) {
    TempDir records;
    KubectlStandIn kubectl(records.path());
    for (const auto& [file, content] : c.script) {
      std::filesystem::path path = records.path() / file;
      // The temporary stream is destroyed at the end of the statement, so the file is flushed and
      // closed before the run reads it.
      std::ofstream(path) << content;
    }
    Outcome outcome = runQuorvane(runInvocation(kubectl, {"-config", "config.yaml"}, workDir()));
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_THAT(outcome.errors, Not(HasSubstr("hidden"))) << c.name;
    std::string renderedB;
    for (const auto& call : kubectl.calls()) {
      // The rendered file is recognised by its content. In the create cases nothing is applied and
      // the path stays empty, but their messages have no "{B}" to fill.
      if (call.file == "b\n") renderedB = call.filePath;
    }
    std::vector<std::string> expected;
    // The message is copied so that the replacement leaves the constant case table alone.
    for (std::string message : c.messages) {
      std::size_t at = message.find("{B}");
      if (at != std::string::npos) message.replace(at, 3, renderedB);
      expected.push_back(message);
    }
    EXPECT_THAT(outcome.logMessages(), ElementsAreArray(expected)) << c.name;
    // The first failed apply ends the run, so c.yaml, next in order, must not be applied in any
    // case.
    for (const auto& call : kubectl.calls()) EXPECT_NE(call.file, "c\n") << c.name;
  }
}

// The failed file's content is one log line: its own final line feed ends
// that line, with no undated empty line after it; a second one is content.
TEST_F(RunTest, AFailedFileIsLoggedWithoutAnExtraEmptyLine) {
  struct Case {
    std::string content;
    std::string logged;  // what follows "DATE " on standard error
  };
  // With or without its own final line feed, "name: a" is logged as one line with one line feed.
  // With two, the second is kept, because it belongs to the content.
  const Case cases[] = {
      {"name: a", "name: a\n"},
      {"name: a\n", "name: a\n"},
      {"name: a\n\n", "name: a\n\n"},
  };
  writeConfigWithBase();
  for (const Case& c : cases) {
    writeManifest("a.yaml", c.content);
    TempDir records;
    KubectlStandIn kubectl(records.path());
    kubectl.script("apply", "status", "1");
    Outcome outcome = runQuorvane(runInvocation(kubectl, {"-config", "config.yaml"}, workDir()));
    EXPECT_EQ(outcome.exitStatus, 1);
    // The raw standard error is searched here because the number of line feeds is what is being
    // tested.
    std::size_t at = outcome.errors.find(" Failed to apply file:\n");
    ASSERT_NE(at, std::string::npos) << outcome.errors;
    std::string rest = outcome.errors.substr(at + std::string(" Failed to apply file:\n").size());
    ASSERT_TRUE(hasLogTimestamp(rest)) << rest;
    // The timestamp prefix takes 20 characters, including the space before the message, so the
    // file's content starts here.
    rest = rest.substr(20);
    ASSERT_TRUE(rest.starts_with(c.logged)) << rest;
    // The next timestamp must come right after the expected content. One line feed too many would
    // stand in its place and fail the check.
    EXPECT_TRUE(hasLogTimestamp(rest.substr(c.logged.size()))) << rest;
    EXPECT_THAT(rest.substr(c.logged.size() + 20), StartsWith("Failed to apply kubernetes config:"));
  }
}

TEST_F(RunTest, KubectlMissingFromPath) {
  writeConfigWithBase();
  writeManifest("a.yaml", "a\n");
  TempDir emptyBin;
  Outcome outcome = run({"-config", "config.yaml"}, {{"PATH", emptyBin.path().string()}});
  EXPECT_EQ(outcome.exitStatus, 1);
  const std::string notFound = "exec: \"kubectl\": executable file not found in $PATH";
  // The namespace probe fails too but logs nothing. The run takes it as a missing namespace and
  // goes on to create it, and that failure is the one reported. Both output messages are empty
  // because no process ever started.
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Namespace: dev", "",
                          "Command 'kubectl create namespace dev' returned with non-zero code: " +
                              notFound,
                          "", notFound));
}

TEST_F(RunTest, RealKubectlThatCannotReachItsCluster) {
  std::string kubectl = "/usr/bin/kubectl";
  // The test needs an installed kubectl, so it is skipped, not failed, on machines without one.
  if (::access(kubectl.c_str(), X_OK) != 0) GTEST_SKIP() << "no kubectl at " << kubectl;
  TempDir bin;
  std::filesystem::create_symlink(kubectl, bin.path() / "kubectl");
  // The cluster is a free port on the loopback interface, so the connection fails without any
  // traffic leaving the machine.
  std::filesystem::path kubeconfig =
      temp().write("kubeconfig",
                   "apiVersion: v1\n"
                   "kind: Config\n"
                   "clusters:\n"
                   "- name: nowhere\n"
                   "  cluster:\n"
                   "    server: https://127.0.0.1:" + std::to_string(freePort()) + "\n"
                   "    insecure-skip-tls-verify: true\n"
                   "users:\n"
                   "- name: nobody\n"
                   "  user:\n"
                   "    token: not-a-secret\n"
                   "contexts:\n"
                   "- name: nowhere\n"
                   "  context:\n"
                   "    cluster: nowhere\n"
                   "    user: nobody\n"
                   "current-context: nowhere\n");
  writeConfigWithBase();
  writeManifest("a.yaml", "a\n");
  // KUBECONFIG and HOME both point into the test's directory, so the real kubectl does not pick up
  // the developer's own clusters or write its cache into their home.
  Outcome outcome = run({"-config", "config.yaml"},
                        {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                         {"KUBECONFIG", kubeconfig.string()},
                         {"HOME", temp().path().string()},
                         {"HTTPS_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt}});
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = outcome.logMessages();
  ASSERT_EQ(messages.size(), 5u) << outcome.errors;
  EXPECT_EQ(messages[0], "Namespace: dev");
  EXPECT_EQ(messages[1], "");
  EXPECT_EQ(messages[2], "Command 'kubectl create namespace dev' returned with non-zero code: "
                         "exit status 1");
  // The wording of the connection error belongs to kubectl and may change between releases, so
  // only the address is checked.
  EXPECT_THAT(messages[3], HasSubstr("127.0.0.1"));
  EXPECT_EQ(messages[4], "exit status 1");
}

}  // namespace
}  // namespace quorvane::testing
