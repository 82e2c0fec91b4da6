/*
 * Checks how configuration text becomes a Config, how defaults are filled in, and how a file
 * passes through the template stage. The YAML tests are mostly tables that pair a text with the
 * complete Config or the exact error message it must give. Whole Configs are compared with the
 * operators defined here, so a value that lands in a wrong field fails the test as well. The file
 * tests write their input to a temporary directory and change environment variables of the running
 * process.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quorvane {

// Kept outside the unnamed namespace, because argument-dependent lookup from std::vector and
// GoogleTest searches the namespace of the type and would not look inside an unnamed one.
bool operator==(const Repository& a, const Repository& b) {
  return a.Name == b.Name && a.URI == b.URI && a.Commit == b.Commit && a.Wave == b.Wave;
}

// Compares member by member, so a field added to Config must be added here too, or the tests will
// not notice its value.
bool operator==(const Config& a, const Config& b) {
  return a.Namespace == b.Namespace && a.Repositories == b.Repositories &&
         a.DefaultBranch == b.DefaultBranch && a.KubeFolder == b.KubeFolder &&
         a.BaseDir == b.BaseDir && a.UpdateRepoVar == b.UpdateRepoVar &&
         a.UpdateRefVar == b.UpdateRefVar && a.values == b.values;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// comparison; without it a Config would be printed as raw bytes.
void PrintTo(const Config& c, std::ostream* out) {
  *out << "{ns=" << c.Namespace << " branch=" << c.DefaultBranch << " folder=" << c.KubeFolder
       << " base=" << c.BaseDir << " repoVar=" << c.UpdateRepoVar << " refVar=" << c.UpdateRefVar
       << " values={";
  for (const auto& [key, value] : c.values) *out << key << "=" << value << ";";
  *out << "} repos=[";
  for (const Repository& r : c.Repositories) {
    *out << "{" << r.Name << "," << r.URI << "," << r.Commit << "," << r.Wave << "}";
  }
  *out << "]}";
}

namespace {

// Further keys, as the settings reader asks for its typed ones.
constexpr std::string_view kFurtherKeys[] = {"cacheDir", "lockWait"};

// The other fields stay empty, so an equal result also proves that the text set nothing else.
Config withNamespace(std::string value) {
  Config config;
  config.Namespace = std::move(value);
  return config;
}

Config withRepositories(std::vector<Repository> repositories) {
  Config config;
  config.Repositories = std::move(repositories);
  return config;
}

TEST(ParseConfigYaml, ReadsValidDocuments) {
  struct Case {
    std::string yaml;
    Config expected;
  };
  // Sets all fields, so the first case covers each key once. The wave is expected as the text
  // "-1", and the second repository omits it to get the empty default.
  Config full;
  full.Namespace = "prod";
  full.Repositories = {{"api", "git@example:team/api.git", "refs/heads/main", "-1"},
                       {"", "https://example/web", ""}};
  full.DefaultBranch = "develop";
  full.KubeFolder = "deploy/k8s/";
  full.BaseDir = "/srv/work/";
  full.UpdateRepoVar = "REPO";
  full.UpdateRefVar = "REF";
  full.values = {{"cacheDir", "/var/cache/q/"}, {"lockWait", "90s"}};

  // Some outcomes are easy to misread. A block scalar keeps its final newline. The tag in "!!int
  // 7" does not change the text "7". In "namespace : c" the space before the colon is not part of
  // the key. A later "repositories:" without a value is null and clears the list read before it. A
  // null list element still counts and gives a blank repository.
  const Case cases[] = {
      {"namespace: prod\n"
       "repositories:\n"
       "  - name: api\n"
       "    uri: git@example:team/api.git\n"
       "    commit: refs/heads/main\n"
       "    wave: -1\n"
       "  - uri: https://example/web\n"
       "defaultBranch: develop\n"
       "kubernetesFolder: deploy/k8s/\n"
       "baseDir: /srv/work/\n"
       "updateRepoVar: REPO\n"
       "updateRefVar: REF\n"
       "cacheDir: /var/cache/q/\n"
       "lockWait: 90s\n",
       full},
      // Scalars are text whatever they look like.
      {"namespace: 5", withNamespace("5")},
      {"namespace: true", withNamespace("true")},
      {"namespace: yes", withNamespace("yes")},
      {"namespace: 1.50", withNamespace("1.50")},
      {"namespace: 0x1F", withNamespace("0x1F")},
      {"namespace: 2001-12-14", withNamespace("2001-12-14")},
      {"namespace: !!int 7", withNamespace("7")},
      {"namespace: \"null\"", withNamespace("null")},
      {"namespace: 'Null'", withNamespace("Null")},
      {"namespace: |\n  two\n  lines\n", withNamespace("two\nlines\n")},
      // Every plain null form is empty text.
      {"namespace:", Config{}},
      {"namespace: ~", Config{}},
      {"namespace: null", Config{}},
      {"namespace: Null", Config{}},
      {"namespace: NULL", Config{}},
      {"namespace: !!null null", Config{}},
      {"", Config{}},
      {"# only a comment\n\n# another\n", Config{}},
      {"---\n", Config{}},
      {"--- ~\n", Config{}},
      {"null\n", Config{}},
      // Keys are exact; unknown keys are ignored whatever their values.
      {"Namespace: a\nNAMESPACE: b\nnamespace : c\n", withNamespace("c")},
      {"other: {a: [1, 2]}\nlist: [x, {y: z}]\nnamespace: n\n", withNamespace("n")},
      {"? [complex, key]\n: value\nnamespace: n\n", withNamespace("n")},
      {"repositories:\n  - name: a\n    extra: [1]\n    nested: {x: y}\n",
       withRepositories({{"a", "", ""}})},
      // Later duplicates win.
      {"namespace: first\nnamespace: second\n", withNamespace("second")},
      {"repositories: [{name: a}]\nrepositories: [{name: b}]\n",
       withRepositories({{"b", "", ""}})},
      {"repositories: [{name: a}]\nrepositories:\n", Config{}},
      // Null repositories and null elements.
      {"repositories:\n", Config{}},
      {"repositories: ~\n", Config{}},
      {"repositories: []\n", Config{}},
      {"repositories:\n  -\n  - ~\n  - name: x\n",
       withRepositories({{}, {}, {"x", "", ""}})},
      // Only the first document counts, even when a later one is broken.
      {"namespace: one\n---\nnamespace: two\n", withNamespace("one")},
      {"namespace: one\n...\n---\n[unclosed\n", withNamespace("one")},
      // Anchors and aliases.
      {"base: &b shared\nnamespace: *b\n", withNamespace("shared")},
      {"r: &r {name: api, uri: u}\nrepositories: [*r, *r]\n",
       withRepositories({{"api", "u", ""}, {"api", "u", ""}})},
      {"k: &k namespace\n*k : via-alias-key\n", withNamespace("via-alias-key")},
      // A merge key is not interpreted; it is an unknown key.
      {"namespace: n\n<<: {baseDir: /x/}\n", withNamespace("n")},
  };
  for (const Case& c : cases) {
    // The further keys are passed for the whole table, so a case that does not mention them also
    // shows that `values` stays empty.
    auto config = parseConfigYaml(c.yaml, kFurtherKeys);
    // A fatal check, because the next line dereferences the result, which holds no Config after an
    // error.
    ASSERT_TRUE(config.has_value()) << c.yaml << "\n" << config.error().message;
    EXPECT_EQ(*config, c.expected) << c.yaml;
  }
  // A further key is read only when asked for; unknown ones stay ignored.
  auto unasked = parseConfigYaml("lockWait: 90s\npruneMax: [1]\n");
  ASSERT_TRUE(unasked) << unasked.error().message;
  // Had pruneMax been read as text, its list value would have been an error. Success shows that
  // the values of unknown keys are not looked at.
  EXPECT_EQ(*unasked, Config{});
  auto nulls = parseConfigYaml("lockWait: ~\ncacheDir: off\ncacheDir: 'on'\n", kFurtherKeys);
  ASSERT_TRUE(nulls) << nulls.error().message;
  // lockWait was present but null, so it has an entry with empty text instead of none. cacheDir
  // appears twice and keeps the later "on", with off and 'on' both taken as text.
  EXPECT_EQ(nulls->values, (std::map<std::string, std::string, std::less<>>{{"cacheDir", "on"},
                                                                            {"lockWait", ""}}));
}

TEST(ParseConfigYaml, ReportsEveryValueOfTheWrongKind) {
  struct Case {
    std::string yaml, error;
  };
  // Ends where the first error line begins, so a case states one line only. As the full message is
  // compared, a second error would fail the case.
  const std::string prefix = "yaml: unmarshal errors:\n  ";
  const Case cases[] = {
      {"namespace: [a]", "line 1: cannot unmarshal !!seq into string"},
      {"namespace: {a: b}", "line 1: cannot unmarshal !!map into string"},
      {"repositories: 5", "line 1: cannot unmarshal !!int `5` into []Repository"},
      {"repositories: abc", "line 1: cannot unmarshal !!str `abc` into []Repository"},
      {"repositories: {a: b}", "line 1: cannot unmarshal !!map into []Repository"},
      {"repositories:\n  - true\n", "line 2: cannot unmarshal !!bool `true` into Repository"},
      {"repositories:\n  - [a]\n", "line 2: cannot unmarshal !!seq into Repository"},
      {"repositories:\n  - 1.5\n", "line 2: cannot unmarshal !!float `1.5` into Repository"},
      {"repositories:\n  - 2001-12-14\n",
       "line 2: cannot unmarshal !!timestamp `2001-12-14` into Repository"},
      {"repositories:\n  - \"5\"\n", "line 2: cannot unmarshal !!str `5` into Repository"},
      {"repositories:\n  - !!int x\n", "line 2: cannot unmarshal !!int `x` into Repository"},
      {"repositories:\n  - !custom x\n", "line 2: cannot unmarshal !custom `x` into Repository"},
      {"repositories: 0x1F", "line 1: cannot unmarshal !!int `0x1F` into []Repository"},
      {"repositories: -0b101", "line 1: cannot unmarshal !!int `-0b101` into []Repository"},
      {"repositories: 1_000", "line 1: cannot unmarshal !!int `1_000` into []Repository"},
      {"repositories: 08", "line 1: cannot unmarshal !!float `08` into []Repository"},
      {"repositories: .inf", "line 1: cannot unmarshal !!float `.inf` into []Repository"},
      {"repositories: 1e5", "line 1: cannot unmarshal !!float `1e5` into []Repository"},
      {"repositories: 99999999999999999999",
       "line 1: cannot unmarshal !!float `9999999...` into []Repository"},
      {"repositories: 18446744073709551615",
       "line 1: cannot unmarshal !!int `1844674...` into []Repository"},
      {"repositories: 1.2.3", "line 1: cannot unmarshal !!str `1.2.3` into []Repository"},
      {"repositories: off", "line 1: cannot unmarshal !!bool `off` into []Repository"},
      // Ten bytes are shown whole, eleven are cut to seven.
      {"repositories: abcdefghij", "line 1: cannot unmarshal !!str `abcdefghij` into []Repository"},
      {"repositories: abcdefghijk", "line 1: cannot unmarshal !!str `abcdefg...` into []Repository"},
      {"just text", "line 1: cannot unmarshal !!str `just text` into Config"},
      {"- a\n- b\n", "line 1: cannot unmarshal !!seq into Config"},
      // An alias reports the anchored value's line.
      {"x: &x [1]\n\nnamespace: *x\n", "line 1: cannot unmarshal !!seq into string"},
      // Further keys are text too.
      {"lockWait: [10m]", "line 1: cannot unmarshal !!seq into string"},
      {"cacheDir: {a: b}", "line 1: cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    // The last two cases depend on the further keys: without them lockWait and cacheDir would be
    // ignored and the parse would succeed.
    auto config = parseConfigYaml(c.yaml, kFurtherKeys);
    ASSERT_FALSE(config.has_value()) << c.yaml;
    EXPECT_EQ(config.error().message, prefix + c.error) << c.yaml;
  }
}

TEST(ParseConfigYaml, CollectsAllKindErrorsAndKeepsReading) {
  // Puts wrong kinds at three depths: a top-level field, a list element and a field inside a
  // repository. The empty mapping for baseDir is still a mapping and not a null, so it is an error
  // too.
  auto config = parseConfigYaml(
      "namespace: [x]\n"
      "repositories:\n"
      "  - 7\n"
      "  - name: kept\n"
      "    uri: {a: b}\n"
      "baseDir: {}\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message,
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!seq into string\n"
            "  line 3: cannot unmarshal !!int `7` into Repository\n"
            "  line 5: cannot unmarshal !!map into string\n"
            "  line 6: cannot unmarshal !!map into string");
}

TEST(ParseConfigYaml, ReportsSyntaxErrors) {
  struct Case {
    std::string yaml, error;
  };
  const Case cases[] = {
      {"namespace: a: b\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"namespace: ok\nrepositories: [a, b\n",
       "yaml: line 3: did not find expected ',' or ']'"},
      {"a: b\n c\nd: \"unterminated\n", "yaml: line 4: found unexpected end of stream"},
      {"\tnamespace: x\n", "yaml: line 1: found character that cannot start any token"},
      {"namespace: *missing\n", "yaml: unknown anchor 'missing' referenced"},
      {"a: &a [*a]\n", "yaml: anchor 'a' value contains itself"},
      {"namespace: \xff\n", "yaml: invalid leading UTF-8 octet"},
  };
  for (const Case& c : cases) {
    auto config = parseConfigYaml(c.yaml);
    ASSERT_FALSE(config.has_value()) << c.yaml;
    EXPECT_EQ(config.error().message, c.error) << c.yaml;
  }
}

TEST(ParseConfigYaml, NestedAliasesAreNotExpanded) {
  // Nine levels of ten aliases each would be a billion values if copied.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 1 becomes "a1: &a1 [*a0, *a0, ...]" and so on up to a9. Kept as references, a line costs
  // 12 nodes: its key, its list and ten elements. The ten lines together need only 120, plus one
  // for the mapping around them.
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "*a" + std::to_string(level - 1);
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + previous;
    yaml += "]\n";
  }
  // The alias resolves to the a9 list. Its ten elements each resolve to the a8 list, which is the
  // wrong kind for a repository and is reported without going into it.
  std::string asRepositories = yaml + "repositories: *a9\n";
  auto config = parseConfigYaml(asRepositories);
  ASSERT_FALSE(config.has_value());
  // Ten elements, each a list where a repository belongs; nothing deeper.
  std::size_t lines = 0;
  // The heading contains no newline and an error line starts with one, so the count of newlines is
  // the count of errors. The comparison adds 1 or 0.
  for (char c : config.error().message) lines += c == '\n';
  EXPECT_EQ(lines, 10u);
  // Here the nested lists sit only under unknown keys, so the decoder does not visit them and
  // reports nothing.
  auto ignored = parseConfigYaml(yaml + "namespace: fine\n");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->Namespace, "fine");
}

// Runs through four states of the fields: empty, holding the placeholder, set, and overridden by
// the option.
TEST(ApplyConfigDefaults, FillsEmptyAndNoValueFieldsInOrder) {
  Config empty;
  applyConfigDefaults(empty, "");
  EXPECT_EQ(empty.Namespace, "dev");
  EXPECT_EQ(empty.DefaultBranch, "master");
  EXPECT_EQ(empty.KubeFolder, "k8s");
  EXPECT_EQ(empty.BaseDir, "/tmp/quorvane/");
  // The two update variables have no default, so empty remains a possible value after this step.
  EXPECT_EQ(empty.UpdateRepoVar, "");
  EXPECT_EQ(empty.UpdateRefVar, "");

  Config noValue;
  noValue.Namespace = noValue.DefaultBranch = noValue.KubeFolder = noValue.BaseDir = "<no value>";
  noValue.UpdateRepoVar = "<no value>";
  noValue.Repositories = {{"<no value>", "", "<no value>"}};
  applyConfigDefaults(noValue, "");
  EXPECT_EQ(noValue.Namespace, "dev");
  EXPECT_EQ(noValue.DefaultBranch, "master");
  EXPECT_EQ(noValue.KubeFolder, "k8s");
  EXPECT_EQ(noValue.BaseDir, "/tmp/quorvane/");
  // Only the four fields with a default react to the placeholder. Here and in the repository below
  // it stays as ordinary text.
  EXPECT_EQ(noValue.UpdateRepoVar, "<no value>");
  EXPECT_EQ(noValue.Repositories[0].Name, "<no value>");

  Config set;
  set.Namespace = "team";
  set.DefaultBranch = "main";
  // Close to the default but not equal to it. The trailing slash must survive, just as "/srv/work"
  // below must not gain one.
  set.KubeFolder = "k8s/";
  set.BaseDir = "/srv/work";
  applyConfigDefaults(set, "");
  EXPECT_EQ(set.Namespace, "team");
  EXPECT_EQ(set.DefaultBranch, "main");
  EXPECT_EQ(set.KubeFolder, "k8s/");
  EXPECT_EQ(set.BaseDir, "/srv/work");

  // Applied to the Config that already holds "team", so the option is shown to replace a
  // configured name and not only the default.
  applyConfigDefaults(set, "option");
  EXPECT_EQ(set.Namespace, "option");
  Config fromOption;
  applyConfigDefaults(fromOption, "option");
  EXPECT_EQ(fromOption.Namespace, "option");
}

// Gives the tests a real directory, because parseConfig takes a path and its messages contain that
// path.
class ParseConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests within one process
    // use the same path in turn, which works because TearDown removes it each time.
    directory_ = std::filesystem::temp_directory_path() /
                 ("quorvane-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Returns the full path, so a call can be passed straight to parseConfig.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (directory_ / name).string();
    // The temporary stream is destroyed at the end of the statement, which writes out the content
    // and closes the file before the path is used.
    std::ofstream(path) << content;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(ParseConfigFile, RendersTheEnvironmentIntoTheDocument) {
  ::setenv("QUORVANE_TEST_NS", "from-env", 1);
  ::setenv("QUORVANE_TEST_URL", "x=y", 1);
  ::unsetenv("QUORVANE_TEST_UNSET");
  ::unsetenv("NAMESPACE");
  // Mixes variables that are set with ones that are not. The value "x=y" contains an equals sign,
  // so an environment entry must be split at its first one only.
  std::string path = write("config.yaml",
                           "namespace: {{.QUORVANE_TEST_NS}}\n"
                           "baseDir: {{.QUORVANE_TEST_URL}}\n"
                           "defaultBranch: {{.QUORVANE_TEST_UNSET}}\n"
                           "updateRepoVar: x{{.NAMESPACE}}{{.TAG}}\n");
  // The environment is read during this call, so the variables have to be set before it. They are
  // removed again before the assertions, which could leave the test early.
  auto config = parseConfig(path);
  ::unsetenv("QUORVANE_TEST_NS");
  ::unsetenv("QUORVANE_TEST_URL");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->Namespace, "from-env");
  EXPECT_EQ(config->BaseDir, "x=y");
  // An unset variable ends up as empty text, so applyConfigDefaults would later fill in the
  // branch.
  EXPECT_EQ(config->DefaultBranch, "");
  // Both variables must render to nothing; a placeholder text after the "x" would show up here.
  EXPECT_EQ(config->UpdateRepoVar, "x");
}

// Goes through the stages in the order parseConfig runs them: opening, reading, template parsing
// and YAML. The texts must arrive without an added prefix.
TEST_F(ParseConfigFile, PassesEachStageErrorOn) {
  std::string missing = (directory_ / "missing.yaml").string();
  auto config = parseConfig(missing);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "open " + missing + ": no such file or directory");

  config = parseConfig(directory_.string());
  ASSERT_FALSE(config.has_value());
  // A directory can be opened for reading and fails only at the read itself, hence "read" here and
  // "open" for the missing file.
  EXPECT_EQ(config.error().message, "read " + directory_.string() + ": is a directory");

  config = parseConfig(write("function.yaml", "namespace: {{ToUpper \"x\"}}\n"));
  ASSERT_FALSE(config.has_value());
  // "config" is the fixed name that parseConfig gives the template, not the name of the file. No
  // functions are supplied, so the parse already rejects ToUpper.
  EXPECT_EQ(config.error().message,
            "template: config:1: function \"ToUpper\" not defined");

  config = parseConfig(write("unclosed.yaml", "namespace: {{.X\n"));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "template: config:2: unclosed action started at config:1");

  config = parseConfig(write("yaml.yaml", "namespace: [x\n"));
  ASSERT_FALSE(config.has_value());
  // Only the start is compared, since this test is about the error being passed on; the exact
  // syntax messages are covered by ReportsSyntaxErrors.
  EXPECT_TRUE(config.error().message.starts_with("yaml: line ")) << config.error().message;
}

}  // namespace
}  // namespace quorvane
