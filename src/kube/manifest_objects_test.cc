/*
 * Feeds YAML texts to the manifest reader and compares the objects, annotations, byte ranges and
 * error messages that come back. Several tests go through one helper that parses a text and
 * reports a failure. A second helper checks the ranges themselves: they must cover the text apart
 * from separators, and each document must read the same when cut out and parsed alone. The table
 * of object cases runs through that helper too, so a new row there is also a range test. Later
 * tests cover joining, depth limits, large inputs and files on disk.
 */
#include "kube/manifest_objects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorvane {
namespace {

constexpr std::string_view kShown = "./k8s/app.yaml";

// An error is reported with its text and then becomes an empty list, so a caller has to check the
// size before it indexes. The message is read only when the expectation fails, since a success
// holds no error.
std::vector<ManifestDocument> documentsOf(std::string_view text) {
  auto documents = parseManifestDocuments(text, kShown);
  EXPECT_TRUE(documents.has_value()) << documents.error().message << "\n" << text;
  return documents ? std::move(*documents) : std::vector<ManifestDocument>{};
}

std::string_view ownText(std::string_view text, const ManifestDocument& document) {
  return text.substr(document.begin, document.end - document.begin);
}

// Whether `gap`, text outside every document, holds only blank lines,
// comments and "..." markers.
bool onlySeparators(std::string_view gap) {
  while (!gap.empty()) {
    std::size_t lineEnd = gap.find('\n');
    std::string_view line = gap.substr(0, lineEnd);
    gap = lineEnd == std::string_view::npos ? std::string_view() : gap.substr(lineEnd + 1);
    // find_first_not_of gives npos for a blank line; the minimum turns that into the whole line,
    // as remove_prefix may not go past the end.
    line.remove_prefix(std::min(line.find_first_not_of(" \t\r"), line.size()));
    // For "... # done" this leaves " # done", which the next trim turns into a comment; "... x"
    // leaves "x" and is refused.
    if (line.starts_with("...")) line.remove_prefix(3);
    line.remove_prefix(std::min(line.find_first_not_of(" \t\r"), line.size()));
    if (!line.empty() && !line.starts_with('#')) return false;
  }
  return true;
}

// The promises of the byte ranges, for any text: in order, inside the text,
// only separators between them, and each document's own text read alone
// gives that document again.
void expectRangesTileTheText(std::string_view text, const std::string& name) {
  std::vector<ManifestDocument> documents = documentsOf(text);
  std::size_t at = 0;
  std::string rebuilt;
  for (const ManifestDocument& document : documents) {
    // These checks stop the helper before bad offsets reach substr: a begin before `at` would wrap
    // the unsigned length, and one past the end would throw. They leave only this function; the
    // calling test goes on.
    ASSERT_LE(at, document.begin) << name;
    ASSERT_LE(document.begin, document.end) << name;
    ASSERT_LE(document.end, text.size()) << name;
    EXPECT_TRUE(onlySeparators(text.substr(at, document.begin - at)))
        << name << ": before byte " << document.begin;
    rebuilt += text.substr(at, document.end - at);
    at = document.end;

    // A cut-out document must stand by itself: its range has to hold its directives, marker and
    // indentation, or this second read could fail or find other objects.
    std::vector<ManifestDocument> alone = documentsOf(ownText(text, document));
    ASSERT_EQ(alone.size(), 1u) << name << ": " << ownText(text, document);
    EXPECT_EQ(alone[0].objects, document.objects) << name << ": " << ownText(text, document);
  }
  // For a text without documents, such as one with comments alone, the loop does not run and the
  // whole text has to pass here.
  EXPECT_TRUE(onlySeparators(text.substr(at))) << name << ": after the last document";
  rebuilt += text.substr(at);
  EXPECT_EQ(rebuilt, text) << name;
}

struct ObjectsCase {
  const char* name;
  const char* text;
  std::vector<KubeObject> objects;
};

TEST(ManifestObjects, EachNamedDocumentAndEachListItemIsOneObject) {
  // Three rows turn on how links are followed. In "&self" the anchor is known as soon as the
  // mapping opens, so its metadata is the mapping itself and the name is "loop". In "&list" the
  // List meets itself as an item, is not expanded a second time and lacks a name, so it adds
  // nothing and the walk ends. For repeated keys the later value replaces the earlier one whole:
  // `metadata: {namespace: f}` drops the name "e", and `kind: {a: b}` hides "Pod", which leaves
  // only "c".
  const ObjectsCase cases[] = {
      {"one deployment",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 3\n",
       {{"apps/v1", "Deployment", "", "web"}}},
      {"several documents, empty and comment-only ones skipped",
       "---\n# nothing here\n---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, "
       "namespace: other}\n---\n---\nkind: Service\nmetadata:\n  name: api\n...\n",
       {{"v1", "ConfigMap", "other", "settings"}, {"", "Service", "", "api"}}},
      {"a List contributes its items, not itself",
       "apiVersion: v1\nkind: List\nmetadata: {name: ignored}\nitems:\n"
       "- {apiVersion: v1, kind: Secret, metadata: {name: token}}\n"
       "- just text\n"
       "- [a, sequence]\n"
       "- {apiVersion: batch/v1, kind: Job, metadata: {name: migrate, namespace: shop}}\n",
       {{"v1", "Secret", "", "token"}, {"batch/v1", "Job", "shop", "migrate"}}},
      {"a List inside a List is an object, not more items",
       "kind: List\nitems:\n- kind: List\n  metadata: {name: inner}\n  items:\n"
       "  - {kind: Pod, metadata: {name: hidden}}\n",
       {{"", "List", "", "inner"}}},
      {"documents without kind or name, or with non-scalar ones, name nothing",
       "kind: Deployment\n---\nmetadata: {name: web}\n---\nkind: [a]\nmetadata: {name: x}\n---\n"
       "kind: Pod\nmetadata: {name: {a: b}}\n---\n- a list\n---\nplain text\n---\n"
       "kind: \"\"\nmetadata: {name: x}\n---\nkind: Pod\nmetadata: [name, x]\n",
       {}},
      {"a repeated key takes the later value, also when that one is not a scalar",
       "kind: Pod\nmetadata: {name: b, name: c}\n---\nkind: Pod\nkind: {a: b}\nmetadata: {name: d}\n"
       "---\nkind: Pod\nmetadata: {name: e}\nmetadata: {namespace: f}\n",
       {{"", "Pod", "", "c"}}},
      {"aliases for kind, name and namespace, also from an unread part of the document",
       "kind: List\nitems:\n- kind: &k Deployment\n  metadata: {name: a}\n"
       "- kind: *k\n  metadata: {name: b}\n---\n"
       "spec: {x: &name web, y: &ns shop}\nkind: Service\nmetadata: {name: *name, namespace: *ns}\n",
       {{"", "Deployment", "", "a"}, {"", "Deployment", "", "b"}, {"", "Service", "shop", "web"}}},
      {"an anchored mapping used as metadata, and an alias as a key",
       "defaults:\n  meta: &meta {name: shared, namespace: team}\n  key: &kind kind\n"
       "*kind : ConfigMap\nmetadata: *meta\n",
       {{"", "ConfigMap", "team", "shared"}}},
      {"a List's items through aliases: the sequence, and each item",
       "templates:\n  a: &a {apiVersion: v1, kind: Secret, metadata: {name: one}}\n"
       "  all: &all [*a, {kind: Job, metadata: {name: two}}]\n"
       "kind: List\nitems: *all\n---\n"
       "x: &b {kind: Pod, metadata: {name: three}}\nkind: List\nitems: [*b, *b]\n",
       {{"v1", "Secret", "", "one"},
        {"", "Job", "", "two"},
        {"", "Pod", "", "three"},
        {"", "Pod", "", "three"}}},
      {"an alias of a node that contains it is followed",
       "&self {kind: Pod, name: loop, metadata: *self}\n---\n"
       "&list {kind: List, items: [*list]}\n",
       {{"", "Pod", "", "loop"}}},
      {"a merge key is a key like any other",
       "base: &base {kind: Pod, metadata: {name: merged}}\n<<: *base\n---\n"
       "<<: {kind: Pod}\nkind: Service\nmetadata:\n  <<: {name: ignored}\n  name: svc\n",
       {{"", "Service", "", "svc"}}},
      {"flow style, quoted scalars and tags",
       "{apiVersion: v1, \"kind\": 'Service', metadata: {name: \"we\\u0062\"}}\n---\n"
       "!!map\napiVersion: !!str apps/v1\nkind: !custom Deployment\n"
       "metadata: !!map {name: 'it''s', namespace: !!str \"folded\n    text\"}\n",
       {{"v1", "Service", "", "web"}, {"apps/v1", "Deployment", "folded text", "it's"}}},
      {"document markers on the content's line",
       "--- {kind: Pod, metadata: {name: a}}\n... # done\n--- !!map\nkind: Pod\nmetadata:\n"
       "  name: b\n...\n",
       {{"", "Pod", "", "a"}, {"", "Pod", "", "b"}}},
      {"CRLF line ends",
       "apiVersion: v1\r\nkind: ConfigMap\r\nmetadata:\r\n  name: crlf\r\n---\r\nkind: Pod\r\n"
       "metadata: {name: p}\r\n",
       {{"v1", "ConfigMap", "", "crlf"}, {"", "Pod", "", "p"}}},
      {"complex keys are skipped, their anchors kept",
       "? &key {kind: Secret}\n: value\n? [a, b]\n: other\nkind: *key\nmetadata: {name: x}\n"
       "---\n? kind\n: Pod\nmetadata: {name: y}\n",
       {{"", "Pod", "", "y"}}},
      {"an unmarked first document at an indent, where markers are text",
       "# leading\n   ... --- text\n", {}},
      {"empty text", "", {}},
      {"comments only", "# one\n\n# two\n", {}},
  };
  for (const ObjectsCase& c : cases) {
    auto objects = parseManifestObjects(c.text, kShown);
    ASSERT_TRUE(objects.has_value()) << c.name << ": " << objects.error().message;
    EXPECT_EQ(*objects, c.objects) << c.name;
    // The same inputs also test the ranges, including the rows that name no object.
    expectRangesTileTheText(c.text, c.name);
  }
}

TEST(ManifestObjects, AnnotationsThatOrderAnObjectAreReadAsWritten) {
  using Form = ManifestAnnotation::Form;
  // Covers the three forms: a scalar keeps its text whether quoted or not, so 5 and "-2" both come
  // back as strings; a sequence is only marked as other; a missing key stays absent.
  std::string_view text =
      "kind: Job\nmetadata:\n  name: migrate\n  annotations:\n    quorvane.io/wave: \"-2\"\n"
      "    argocd.argoproj.io/sync-wave: 5\n    quorvane.io/wait: 'false'\n    other: x\n"
      "---\nkind: List\nitems:\n"
      "- kind: Pod\n  metadata:\n    name: a\n    annotations: &notes {quorvane.io/wave: [1]}\n"
      "- kind: Pod\n  metadata: {name: b, annotations: *notes}\n"
      "- kind: Pod\n  metadata: {name: c, annotations: {quorvane.io/wave: ''}}\n"
      "---\nkind: Pod\nmetadata: {name: d}\nannotations: {quorvane.io/wave: '1'}\n";
  std::vector<ManifestDocument> documents = documentsOf(text);
  ASSERT_EQ(documents.size(), 3u);
  ASSERT_EQ(documents[0].objects.size(), 1u);
  const ManifestObject& job = documents[0].objects[0];
  EXPECT_EQ(job.object, (KubeObject{"", "Job", "", "migrate"}));
  EXPECT_EQ(job.wave, (ManifestAnnotation{Form::text, "-2"}));
  EXPECT_EQ(job.syncWave, (ManifestAnnotation{Form::text, "5"}));
  EXPECT_EQ(job.wait, (ManifestAnnotation{Form::text, "false"}));

  // A List stays one document holding its items, each with its own.
  ASSERT_EQ(documents[1].objects.size(), 3u);
  EXPECT_EQ(documents[1].objects[0].wave, (ManifestAnnotation{Form::other, ""}));
  EXPECT_EQ(documents[1].objects[1].wave, (ManifestAnnotation{Form::other, ""}));
  // An empty scalar is still text; it differs from an annotation that is not there, as the next
  // line shows for another key.
  EXPECT_EQ(documents[1].objects[2].wave, (ManifestAnnotation{Form::text, ""}));
  EXPECT_EQ(documents[1].objects[2].syncWave, ManifestAnnotation{});

  // Annotations beside metadata rather than in it are not the object's.
  ASSERT_EQ(documents[2].objects.size(), 1u);
  EXPECT_EQ(documents[2].objects[0].wave, ManifestAnnotation{});
  EXPECT_EQ(documents[2].objects[0].wait, ManifestAnnotation{});
}

// What an ordered run needs of a definition: the kind it defines, so that
// its custom resources wait until it is established. Only a
// CustomResourceDefinition's spec is read so; an alias resolves as elsewhere.
TEST(ManifestObjects, ADefinitionNamesTheKindItDefines) {
  // The second definition takes its names through an alias whose anchor sits under the unread key
  // "shared". The third gives a sequence for the group and a mapping for the kind, and neither is
  // a scalar. The last has the same kind of spec but is a Widget, so its spec is not looked at.
  std::string_view text =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
      "metadata:\n  name: widgets.example.com\n"
      "spec:\n  group: example.com\n  scope: Namespaced\n"
      "  names: {plural: widgets, kind: Widget}\n"
      "  versions: [{name: v1, served: true, storage: true}]\n"
      "---\nkind: CustomResourceDefinition\nmetadata: {name: gadgets.example.com}\n"
      "shared: &names {kind: Gadget}\nspec: {group: example.com, names: *names}\n"
      "---\nkind: CustomResourceDefinition\nmetadata: {name: odd.example.com}\n"
      "spec: {group: [x], names: {kind: {a: b}}}\n"
      "---\napiVersion: example.com/v1\nkind: Widget\nmetadata: {name: blue}\n"
      "spec: {group: example.com, names: {kind: Widget}}\n";
  std::vector<ManifestDocument> documents = documentsOf(text);
  ASSERT_EQ(documents.size(), 4u);
  const struct {
    std::string group;
    std::string kind;
  } expected[] = {{"example.com", "Widget"}, {"example.com", "Gadget"}, {"", ""}, {"", ""}};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    ASSERT_EQ(documents[i].objects.size(), 1u) << i;
    EXPECT_EQ(documents[i].objects[0].definesGroup, expected[i].group) << i;
    EXPECT_EQ(documents[i].objects[0].definesKind, expected[i].kind) << i;
  }
  EXPECT_EQ(documents[0].objects[0].object,
            (KubeObject{"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "widgets.example.com"}));
}

TEST(ManifestObjects, DocumentRangesAreBytesOfTheDocumentsOwnText) {
  // A leading comment is outside every document; a trailing one belongs to
  // the document it follows; "é" is two bytes, CRLF two; the last document
  // has no final line break.
  std::string_view text =
      "# leading\nkind: Pod\nmetadata: {name: caf\xC3\xA9}\n# about the next\n"
      "--- # marker comment\r\nkind: Pod\r\nmetadata: {name: b}\r\n... # done\n# between\n"
      "---\nkind: Pod\nmetadata: {name: c}";
  std::vector<ManifestDocument> documents = documentsOf(text);
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(ownText(text, documents[0]),
            "kind: Pod\nmetadata: {name: caf\xC3\xA9}\n# about the next\n");
  // The range stops right after the three dots, so " # done" and "# between" fall into the gap
  // before the next document.
  EXPECT_EQ(ownText(text, documents[1]),
            "--- # marker comment\r\nkind: Pod\r\nmetadata: {name: b}\r\n...");
  EXPECT_EQ(ownText(text, documents[2]), "---\nkind: Pod\nmetadata: {name: c}");
  EXPECT_EQ(documents[0].objects[0].object.name, "caf\xC3\xA9");
  expectRangesTileTheText(text, "mixed");

  // An unmarked first document keeps the indentation of its first line.
  std::string_view indented = "# leading\n  kind: Pod\n  metadata: {name: a}\n";
  std::vector<ManifestDocument> unmarked = documentsOf(indented);
  ASSERT_EQ(unmarked.size(), 1u);
  // Starting at "kind" instead would put the first key at column 0 and the second at column 2, and
  // the text would no longer parse alone.
  EXPECT_EQ(ownText(indented, unmarked[0]), "  kind: Pod\n  metadata: {name: a}\n");

  // Offsets stay in bytes after a byte order mark (yaml_events_test.cc has
  // the encodings).
  std::string marked = "\xEF\xBB\xBFkind: Pod\nmetadata: {name: a}\n---\nb\n";
  std::vector<ManifestDocument> afterMark = documentsOf(marked);
  ASSERT_EQ(afterMark.size(), 2u);
  // The byte order mark takes three bytes and lies before the first document; leaving it out of
  // the count would shift the later cuts by three.
  EXPECT_EQ(afterMark[0].begin, 3u);
  EXPECT_EQ(ownText(marked, afterMark[1]), "---\nb\n");
}

TEST(ManifestObjects, JoinedDocumentsKeepTheirTextAndObjects) {
  // The first document opens with "---x", a plain key and not a marker, so the join has to put a
  // real "---" line before it when it moves. The third ends with "...", and the fourth starts with
  // a directive and has no final line break.
  std::string_view text =
      "---x: plain\nkind: Pod\nmetadata: {name: first}\n--- a note\n"
      "---\nkind: Pod\nmetadata: {name: second}\n...\n"
      "%YAML 1.1\n--- {kind: Pod, metadata: {name: third}}";
  std::vector<ManifestDocument> documents = documentsOf(text);
  ASSERT_EQ(documents.size(), 4u);
  // Each joined document holds its own text, unchanged, and its objects.
  const std::vector<const ManifestDocument*> cases[] = {
      // The unmarked first document last, after one without a final break.
      {&documents[3], &documents[2], &documents[1], &documents[0]},
      // Directives after a plain scalar that would run on into them.
      {&documents[1], &documents[3]},
      {},
  };
  for (const std::vector<const ManifestDocument*>& parts : cases) {
    std::string joined = joinManifestDocuments(text, parts);
    std::vector<ManifestDocument> reread = documentsOf(joined);
    ASSERT_EQ(reread.size(), parts.size()) << joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Added lines can fall inside the reread ranges: the moved first document comes back as a
      // "---" line followed by its own text. That is why this looks for the original text rather
      // than comparing for equality.
      EXPECT_NE(ownText(joined, reread[i]).find(ownText(text, *parts[i])), std::string::npos)
          << joined;
      EXPECT_EQ(reread[i].objects, parts[i]->objects) << joined;
    }
  }

  // In their own order, they are the text again.
  const ManifestDocument* inOrder[] = {&documents[0], &documents[1], &documents[2], &documents[3]};
  // The range of the third document ends at "...", so the line break after it belongs to no
  // document; the join puts it back and, seeing the marker, adds no second one before "%YAML".
  EXPECT_EQ(joinManifestDocuments(text, inOrder), text);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

TEST(ManifestObjects, TextThatIsNotYamlIsAnErrorWithItsLine) {
  const ErrorCase cases[] = {
      {"a scanner error", "kind: Deployment\nmetadata:\n  name: web\n   bad: [\n",
       "yaml: line 4: mapping values are not allowed in this context"},
      {"a later broken document spoils the whole file",
       "kind: A\nmetadata: {name: a}\n---\nkey: \"unterminated\n",
       "yaml: line 5: found unexpected end of stream"},
      {"an unmarked document after the first", "kind: A\n...\nkind: B\n",
       "yaml: line 3: did not find expected <document start>"},
      {"an undefined alias", "kind: Pod\nmetadata:\n  name: *missing\n",
       "yaml: line 3: found undefined alias"},
      {"an anchor of an earlier document", "a: &x 1\n---\nb: *x\n",
       "yaml: line 3: found undefined alias"},
      {"an anchor defined twice", "a: &x 1\nb:\n  - &x [1]\n", "yaml: line 3: second occurrence"},
      {"a control character", "kind: \x01\n", "yaml: control characters are not allowed"},
      {"bytes that are not UTF-8", "kind: \xFF\n", "yaml: invalid leading UTF-8 octet"},
  };
  for (const ErrorCase& c : cases) {
    auto objects = parseManifestObjects(c.text, kShown);
    ASSERT_FALSE(objects.has_value()) << c.name;
    EXPECT_EQ(objects.error().message, c.message) << c.name;
  }
}

// For example, nested(2, "[", "x", "]") gives "[[x]]" and a line break. Block sequences need no
// closing text, so nested(2, "- ", "x", "") gives "- - x".
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text + "\n";
}

TEST(ManifestObjects, ADocumentNestedDeeperThanTheLimitIsAnErrorNamingTheFile) {
  const std::string deepError = std::string(kShown) + ": nested deeper than 1000 levels";
  struct DepthCase {
    const char* name;
    std::string text;
    bool fits;
  };
  // The limit counts open collections, the root among them: 999 sequences in `spec` plus the root
  // mapping make exactly 1000. Two documents of 1000 levels fit, because the first is closed
  // before the second opens. The order of the rows matters, as the sixth is used again by index
  // below.
  const DepthCase cases[] = {
      {"flow sequences at the limit", nested(1000, "[", "x", "]"), true},
      {"flow sequences past it", nested(1001, "[", "x", "]"), false},
      {"flow mappings past it", nested(1001, "{a: ", "x", "}"), false},
      {"block sequences at the limit", nested(1000, "- ", "x", ""), true},
      {"block sequences past it", nested(1001, "- ", "x", ""), false},
      {"an object whose spec is at the limit",
       "kind: Pod\nmetadata: {name: deep}\nspec: " + nested(999, "[", "x", "]"), true},
      {"each document on its own",
       nested(1000, "[", "x", "]") + "---\n" + nested(1000, "{a: ", "x", "}"), true},
      {"past it in a later document", "kind: Pod\n---\n" + nested(1001, "[", "", "]"), false},
  };
  for (const DepthCase& c : cases) {
    auto documents = parseManifestDocuments(c.text, kShown);
    if (c.fits) {
      EXPECT_TRUE(documents.has_value()) << c.name << ": " << documents.error().message;
    } else {
      ASSERT_FALSE(documents.has_value()) << c.name;
      EXPECT_EQ(documents.error().message, deepError) << c.name;
    }
  }
  // Index 5 is the Pod with the deep spec: its name is still found beside a value that nests to
  // the limit.
  auto deepObject = parseManifestObjects(cases[5].text, kShown);
  ASSERT_TRUE(deepObject.has_value());
  EXPECT_EQ(*deepObject, (std::vector<KubeObject>{{"", "Pod", "", "deep"}}));
}

// Inputs that cost the document loader minutes: read here by their outcome.
TEST(ManifestObjects, ManyAnchorsAndDeepNestingAreReadInOnePass) {
  constexpr int kAnchors = 80000;
  // The values under `data` supply nothing to an object, but each has an anchor and so must be
  // kept: the first document holds 80000 such nodes and still names one object.
  std::string anchors = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: many\ndata:\n";
  for (int i = 0; i < kAnchors; ++i) {
    anchors += "  k" + std::to_string(i) + ": &a" + std::to_string(i) + " v\n";
  }
  anchors += "---\nkind: List\nitems:\n";
  // Each round adds an anchored Secret and an alias of it: round 0 gives "- &o0 {...}" and "-
  // *o0", two items with the same name.
  for (int i = 0; i < kAnchors; ++i) {
    anchors += "- &o" + std::to_string(i) + " {kind: Secret, metadata: {name: s" +
               std::to_string(i) + "}}\n- *o" + std::to_string(i) + "\n";
  }
  auto documents = parseManifestDocuments(anchors, kShown);
  ASSERT_TRUE(documents.has_value()) << documents.error().message;
  ASSERT_EQ(documents->size(), 2u);
  EXPECT_EQ((*documents)[0].objects.size(), 1u);
  // An alias counts as an item of its own, so 80000 rounds make 160000 objects, and the last one
  // is the alias for s79999.
  ASSERT_EQ((*documents)[1].objects.size(), 2u * kAnchors);
  EXPECT_EQ((*documents)[1].objects.back().object.name, "s" + std::to_string(kAnchors - 1));

  // The closing text can be left out for "{a: " too: reading ends when level 1001 opens, long
  // before the innermost value or a closing bracket.
  for (std::string_view open : {"[", "{a: ", "- "}) {
    auto deep = parseManifestDocuments(nested(100000, open, "x", open == "[" ? "]" : ""), kShown);
    ASSERT_FALSE(deep.has_value()) << open;
    EXPECT_EQ(deep.error().message, std::string(kShown) + ": nested deeper than 1000 levels");
  }
}

TEST(ManifestObjects, ReadsAFileAndReportsAMissingOne) {
  // The process id keeps test processes that run at the same time from writing to the same file.
  std::string path = ::testing::TempDir() + "manifest_objects_" + std::to_string(::getpid());
  const std::string text = "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: db\n";
  // The temporary stream is destroyed at the end of this statement, which closes the file and
  // writes the text out before it is read.
  std::ofstream(path) << text;
  auto objects = readManifestObjects(path, kShown);
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  EXPECT_EQ(*objects, (std::vector<KubeObject>{{"apps/v1", "StatefulSet", "", "db"}}));
  auto file = readManifestFile(path, kShown);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->text, text);
  ASSERT_EQ(file->documents.size(), 1u);
  EXPECT_EQ(file->documents[0].end, text.size());

  // Opening the stream again truncates the file. The innermost sequence is empty here, and it
  // still counts as level 1001.
  std::ofstream(path) << nested(1001, "[", "", "]");
  auto deep = readManifestObjects(path, kShown);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, std::string(kShown) + ": nested deeper than 1000 levels");
  std::remove(path.c_str());

  // The same path now names no file. This message carries the path that was opened, where the
  // depth message above carries the shown name.
  auto missing = readManifestObjects(path, kShown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace quorvane
