/*
 * Checks the YAML text that encodeArtifact builds and the file that writeArtifact leaves on disk.
 * The encoding tests compare exact text, and the quoting and round-trip tests also feed it back
 * through libyaml, so a value must both look right and keep its meaning. The writing tests run in
 * a fresh temporary directory and look at content, permission bits and error messages. Small
 * helpers build the records and read results back.
 */
#include "artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed encoding
// gives empty text, so the caller goes on and its own comparison fails too.
std::string encoded(const ArtifactRecord& record) {
  auto text = encodeArtifact(record);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : "";
}

// Fixes the folder at "k8s", so documents built from these records end in the same line and a test
// varies only the repositories.
ArtifactRecord withKubeFolder(std::vector<ArtifactRecord::Repository> repositories = {}) {
  ArtifactRecord record;
  record.kubeFolder = "k8s";
  record.repositories = std::move(repositories);
  return record;
}

// Reads the document back with libyaml's parser and returns the scalar texts
// in document order, with the style each was written in.
struct Scalar {
  std::string text;
  yaml_scalar_style_t style;
};
std::vector<Scalar> parseScalars(const std::string& document) {
  std::vector<Scalar> scalars;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps a pointer to this text instead of copying it, so the document has to outlive the
  // loop below.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document.data()),
                               document.size());
  bool done = false;
  while (!done) {
    yaml_event_t event;
    // The parser cannot resume after an error and would never deliver the stream end, so the loop
    // must stop here. The scalars read so far are still returned.
    if (!yaml_parser_parse(&parser, &event)) {
      ADD_FAILURE() << "parse error: " << (parser.problem ? parser.problem : "?") << "\n" << document;
      break;
    }
    if (event.type == YAML_SCALAR_EVENT) {
      // Copied by length, so a NUL inside a value survives, and before the event is deleted, which
      // frees the buffer.
      scalars.push_back({std::string(reinterpret_cast<char*>(event.data.scalar.value), event.data.scalar.length),
                         event.data.scalar.style});
    }
    // Read before the delete, which clears the event and its type with it.
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return scalars;
}

// An empty list is written as [] and an empty folder as "", because a key with nothing after it
// would read back as null.
TEST(EncodeArtifact, EmptyRecord) {
  EXPECT_EQ(encoded(withKubeFolder()), "repositories: []\nkubernetesFolder: k8s\n");
  EXPECT_EQ(encoded(ArtifactRecord{}), "repositories: []\nkubernetesFolder: \"\"\n");
}

TEST(EncodeArtifact, FullRecordInFieldOrder) {
  ArtifactRecord record;
  // The second repository has neither name nor commit. Both keys are left out, and the dash of the
  // list item moves to "uri", the first key that remains.
  record.repositories = {
      {"app", "git@example.com:team/app.git", "4f1c0a9e2b7d3c6a8e5f0b1d2c3a4e5f6a7b8c9d"},
      {"", "https://example.com/lib.git", ""},
      {"web", "ssh://git@example.com/web.git", "refs/heads/main"},
  };
  record.kubeFolder = "deploy/k8s/";
  EXPECT_EQ(encoded(record),
            "repositories:\n"
            "- name: app\n"
            "  uri: git@example.com:team/app.git\n"
            "  commit: 4f1c0a9e2b7d3c6a8e5f0b1d2c3a4e5f6a7b8c9d\n"
            "- uri: https://example.com/lib.git\n"
            "- name: web\n"
            "  uri: ssh://git@example.com/web.git\n"
            "  commit: refs/heads/main\n"
            "kubernetesFolder: deploy/k8s/\n");
  // The folder's text is quoted by the same rules as every other value.
  record.kubeFolder = "off";
  // Only the tail is compared, since the repositories set above are still in the record. Unquoted,
  // off would read back as a boolean.
  EXPECT_THAT(encoded(record), ::testing::EndsWith("\nkubernetesFolder: \"off\"\n"));
}

// Unlike name and commit, the uri key is not dropped when its value is empty.
TEST(EncodeArtifact, EmptyUriIsStillWritten) {
  EXPECT_EQ(encoded(withKubeFolder({{"a", "", ""}})),
            "repositories:\n- name: a\n  uri: \"\"\nkubernetesFolder: k8s\n");
}

TEST(EncodeArtifact, ValueQuoting) {
  // Grouped by the style expected. Forty digits alone are quoted because they would read as a
  // number, while the same digits followed by "a" stay plain. Single quotes go around text that
  // collides with YAML syntax, with inner ones doubled, so 'q' becomes '''q'''. The value holding
  // a NUL is built with an explicit length of 3, as the literal would otherwise end at the NUL.
  struct Case {
    std::string value, written;
  } cases[] = {
      // Plain text stays plain.
      {"app", "app"},
      {"a-b_c.d", "a-b_c.d"},
      {"deadbeefdeadbeefdeadbeefdeadbeefdeadbeef", "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef"},
      {"1234567890123456789012345678901234567890a", "1234567890123456789012345678901234567890a"},
      {"user@host:path", "user@host:path"},
      {"a#b", "a#b"},
      {"on-call", "on-call"},
      {"yes please", "yes please"},
      {"1.2.3-rc", "1.2.3-rc"},
      // Text that would read back as a boolean, null or number: double quotes.
      {"", "\"\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"Y", "\"Y\""},
      {"n", "\"n\""},
      {"OFF", "\"OFF\""},
      {"on", "\"on\""},
      {"null", "\"null\""},
      {"Null", "\"Null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-7", "\"-7\""},
      {"+0", "\"+0\""},
      {"1234567890123456789012345678901234567890", "\"1234567890123456789012345678901234567890\""},
      {"0123456789012345678901234567890123456789", "\"0123456789012345678901234567890123456789\""},
      {"0755", "\"0755\""},
      {"0b1010", "\"0b1010\""},
      {"0x1F", "\"0x1F\""},
      {"-0x_fF", "\"-0x_fF\""},
      {"0o17", "\"0o17\""},
      {"1_000", "\"1_000\""},
      {"190:20:30", "\"190:20:30\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"1.", "\"1.\""},
      {"6.8523015e+5", "\"6.8523015e+5\""},
      {"1e3", "\"1e3\""},
      {"1E-3", "\"1E-3\""},
      {"4e1234567890", "\"4e1234567890\""},
      {"190:20:30.15", "\"190:20:30.15\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
      {"2001-12-14 21:59:43.10 Z", "\"2001-12-14 21:59:43.10 Z\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      // Text plain style cannot carry: single quotes.
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"a #b", "'a #b'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"- item", "'- item'"},
      {"*alias", "'*alias'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"{x}", "'{x}'"},
      {"[x]", "'[x]'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"%x", "'%x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"---", "'---'"},
      {"a:", "'a:'"},
      // Non-ASCII stays readable.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      // Unprintable characters are escaped in double quotes.
      {"a\tb", "\"a\\tb\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"bell\a", "\"bell\\a\""},
  };
  for (const Case& c : cases) {
    // The value is placed in uri because that key is written even for empty text, which lets the
    // table include "".
    std::string document = encoded(withKubeFolder({{"", c.value, ""}}));
    EXPECT_EQ(document, "repositories:\n- uri: " + c.written + "\nkubernetesFolder: k8s\n")
        << "value: [" << c.value << "]";
    auto scalars = parseScalars(document);
    // The five scalars are repositories, uri, the value, kubernetesFolder and k8s, so the value
    // has index 2. The assertion also protects that index.
    ASSERT_EQ(scalars.size(), 5u) << document;
    EXPECT_EQ(scalars[2].text, c.value) << document;
  }
}

TEST(EncodeArtifact, RoundTripGivesBackEveryText) {
  // The literal before "bom" is split because a hex escape takes in all hex digits that follow,
  // and the "b" would become part of it. The last value is over 600 bytes long, enough to show
  // whether the emitter folds long lines.
  const std::vector<std::string> values = {
      "",      "true",       "123",       "1e3",     "a: b",       "#x",
      "0x1F",  "1_000",      ".inf",      "~",       "yes",        "null",
      "line one\nline two",  "trailing newline\n",   "\n",         "  two\n\nbreaks  ",
      "caf\xc3\xa9 \xe2\x9c\x93", "tab\tand \\ backslash", "\xef\xbb\xbf" "bom",
      "line\xe2\x80\xa8separator", "\xc2\x85next line", "del\x7f",
      std::string(300, 'w') + " " + std::string(300, 'x') + " end",
  };
  ArtifactRecord record = withKubeFolder();
  for (const std::string& value : values) record.repositories.push_back({value, value, value});
  // The trailing space would be lost in plain style, so the folder needs quoting as well.
  record.kubeFolder = "k 8s ";
  std::string document = encoded(record);
  auto scalars = parseScalars(document);
  std::vector<std::string> expected = {"repositories"};
  for (const std::string& value : values) {
    // An empty value leaves only its uri pair, the others give three pairs. With 23 values, one of
    // them empty, the list grows to 1 + 2 + 22 * 6 + 2 = 137 scalars.
    if (value.empty()) {
      expected.insert(expected.end(), {"uri", ""});
    } else {
      expected.insert(expected.end(), {"name", value, "uri", value, "commit", value});
    }
  }
  expected.insert(expected.end(), {"kubernetesFolder", "k 8s "});
  // Must stop on a mismatch: the loop indexes both lists, and the checks on the document's last
  // characters need a document that is not empty.
  ASSERT_EQ(scalars.size(), expected.size()) << document;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(scalars[i].text, expected[i]) << i << "\n" << document;
  // No folding: one line per key for single-line values, one final newline.
  EXPECT_NE(document.find("- name: " + std::string(300, 'w') + " " + std::string(300, 'x') + " end\n"),
            std::string::npos)
      << document;
  EXPECT_EQ(document.back(), '\n');
  EXPECT_NE(document.substr(document.size() - 2), "\n\n");
  // None of the values contains three dots or three dashes, so a match could only be a document
  // marker added by the encoder.
  EXPECT_EQ(document.find("..."), std::string::npos);
  EXPECT_EQ(document.find("---"), std::string::npos);
}

// The byte 0xff occurs nowhere in valid UTF-8. The message names the key that held the text, not
// the text itself.
TEST(EncodeArtifact, InvalidUtf8IsAnError) {
  auto text = encodeArtifact(withKubeFolder({{"a", "bad\xff", ""}}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "yaml: invalid UTF-8 in \"uri\"");
}

class WriteArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/quorvane-artifact-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running without a directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // A file that cannot be opened gives empty text, which then fails the comparison with the
  // expected document.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string directory;
};

TEST_F(WriteArtifactTest, NewFileHasMode0644WhateverTheUmask) {
  std::string path = directory + "/artifact.yaml";
  // Under this umask a file created with mode 0644 would end up as 0600, so the writer must set
  // the mode explicitly. The umask belongs to the whole process and is restored before an
  // assertion can leave the test.
  mode_t previous = ::umask(0077);
  auto written = writeArtifact(path, withKubeFolder());
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(slurp(path), "repositories: []\nkubernetesFolder: k8s\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // one would show.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(WriteArtifactTest, ExistingLongerFileIsReplaced) {
  std::string path = directory + "/artifact.yaml";
  {
    // The 4097 old bytes outlast the new document, so missing truncation would leave "#" behind.
    // The inner block closes the stream, and so flushes it, before the file is rewritten.
    std::ofstream out(path);
    out << std::string(4096, '#') << "\n";
  }
  // Differs from the 0644 of a new file, which shows that the existing mode is kept.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(writeArtifact(path, withKubeFolder({{"a", "b", ""}})));
  EXPECT_EQ(slurp(path), "repositories:\n- name: a\n  uri: b\nkubernetesFolder: k8s\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The file's permissions stay; a setuid, setgid or sticky bit does not.
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  ASSERT_TRUE(writeArtifact(path, withKubeFolder()));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 06755 is setuid 04000 plus setgid 02000 plus 0755, and only the last part remains. Below,
  // 01600 loses its sticky bit and leaves 0600.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(path), "repositories: []\nkubernetesFolder: k8s\n");
  ASSERT_EQ(::chmod(path.c_str(), 01600), 0);
  ASSERT_TRUE(writeArtifact(path, withKubeFolder()));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(WriteArtifactTest, Errors) {
  std::string missing = directory + "/no/such/dir/artifact.yaml";
  auto written = writeArtifact(missing, withKubeFolder());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + missing + ": no such file or directory");

  auto intoDirectory = writeArtifact(directory, withKubeFolder());
  ASSERT_FALSE(intoDirectory);
  EXPECT_EQ(intoDirectory.error().message, "open " + directory + ": is a directory");

  std::string path = directory + "/bad.yaml";
  // 0xc3 opens a two-byte sequence that never ends. The encoding has to succeed before the path is
  // created, so not even an empty file may remain.
  auto badText = writeArtifact(path, withKubeFolder({{"\xc3", "u", ""}}));
  ASSERT_FALSE(badText);
  EXPECT_EQ(badText.error().message, "yaml: invalid UTF-8 in \"name\"");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quorvane
