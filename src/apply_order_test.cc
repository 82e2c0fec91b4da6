/*
 * Plans runs built in memory and checks the wave, stage and part each document lands in, the text
 * a part is applied with, and the objects and definitions counted for it. Small helpers make
 * OrderObjects and wrap them in Docs, and TestRun lays these out as files, with byte ranges and
 * objects in sources and the text itself in texts. Its plan() gives sources to planApplyOrder, and
 * describe() flattens the resulting order into strings that tables of cases can compare. The
 * planner is handed ranges and objects but no text, so the text matters only where partText cuts
 * it.
 */
#include "apply_order.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// A document of a test file: its text and the objects the manifest reader
// gives for it.
struct Doc {
  std::string text;
  std::vector<OrderObject> objects;
};

// The object starts with no wave from either annotation and no defined kind; the helpers below set
// those on the value returned.
OrderObject object(std::string apiVersion, std::string kind, std::string name) {
  return OrderObject{KubeObject{std::move(apiVersion), std::move(kind), "", std::move(name)}, {}, {}, {}};
}
OrderObject configMap(std::string name) { return object("v1", "ConfigMap", std::move(name)); }
OrderObject deployment(std::string name) { return object("apps/v1", "Deployment", std::move(name)); }
OrderObject widget(std::string name) { return object("example.com/v1", "Widget", std::move(name)); }
// Sets defines by hand, since no YAML is read here. Its group and kind match those of widget(),
// whose apiVersion is example.com/v1; the version is not part of a DefinedKind.
OrderObject widgetDefinition() {
  OrderObject made = object("apiextensions.k8s.io/v1", "CustomResourceDefinition", "widgets.example.com");
  made.defines = DefinedKind{"example.com", "Widget"};
  return made;
}
// The wave is passed as text, the form an annotation has, so that tests can also give values that
// do not parse, such as "1.5".
OrderObject inWave(OrderObject made, std::string wave) {
  made.wave = std::move(wave);
  return made;
}
OrderObject inSyncWave(OrderObject made, std::string wave) {
  made.syncWave = std::move(wave);
  return made;
}

// The text has to end in a line feed, because file() appends "---" straight after it and a
// separator must start its own line.
std::string objectText(const OrderObject& made) {
  std::string text = "apiVersion: " + made.object.apiVersion + "\nkind: " + made.object.kind +
                     "\nmetadata:\n  name: " + made.object.name + "\n";
  // Only this annotation is written out. A sync wave or a defined kind lives in the object alone,
  // which is where the planner gets it from.
  if (made.wave) text += "  annotations:\n    quorvane.io/wave: \"" + *made.wave + "\"\n";
  return text;
}

Doc doc(OrderObject made) { return Doc{objectText(made), {made}}; }
// All items go into one Doc, so they share a single byte range and a single document index. The
// text names just their kinds; the objects carry the rest.
Doc list(std::vector<OrderObject> items) {
  std::string text = "apiVersion: v1\nkind: List\nitems:\n";
  for (const OrderObject& item : items) text += "- kind: " + item.object.kind + "\n";
  return Doc{text, std::move(items)};
}
Doc noObject(std::string text) { return Doc{std::move(text), {}}; }

// The sources of a run and the rendered text of each file.
struct TestRun {
  // sources[s].files[f] and texts[s][f] are the same file. source() and file() must grow both
  // together, since text() uses one pair of indexes for the two.
  std::vector<OrderSource> sources;
  std::vector<std::vector<std::string>> texts;

  // Starts a new source, which receives the files added until the next call. Its wave applies to
  // objects that have no wave annotation of their own.
  TestRun& source(int wave = 0) {
    sources.push_back(OrderSource{wave, {}});
    texts.emplace_back();
    return *this;
  }
  // The documents joined as a file of several documents is written.
  TestRun& file(std::string shown, const std::vector<Doc>& docs) {
    // A run that never calls source() gets a single source with wave 0.
    if (sources.empty()) source();
    OrderFile made{std::move(shown), {}};
    std::string text;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) text += "---\n";
      // Taken after the separator is appended, so that no range covers a "---" line. Two documents
      // of 10 bytes each get the ranges 0 to 10 and 14 to 24.
      const std::size_t begin = text.size();
      text += docs[i].text;
      made.documents.push_back(OrderDocument{begin, text.size(), docs[i].objects});
    }
    sources.back().files.push_back(std::move(made));
    texts.back().push_back(std::move(text));
    return *this;
  }

  // Plans a run that is expected to succeed. On failure the test is marked as failed and goes on
  // with an empty order. The streamed message is evaluated only on failure, which is when error()
  // may be read.
  ApplyOrder plan() const {
    auto planned = planApplyOrder(sources);
    EXPECT_TRUE(planned.has_value()) << planned.error().message;
    return planned.value_or(ApplyOrder{});
  }
  // Cuts a part out of its file's text, with the ranges file() recorded for that text.
  std::string text(const ApplyPart& part) const {
    return partText(texts[part.source][part.file], sources[part.source].files[part.file], part);
  }
};

// The plan, one entry a part: "WAVE STAGE: FILE" for a whole file,
// "WAVE STAGE: FILE#D,D" for the documents D of a part, in order.
std::vector<std::string> describe(const TestRun& run, const ApplyOrder& order) {
  std::vector<std::string> parts;
  // Walks the order as planned, without sorting, so comparing with this list also checks the
  // sequence of waves, stages and parts.
  for (const WaveStages& wave : order.waves) {
    for (const StageParts& stage : wave.stages) {
      for (const ApplyPart& part : stage.parts) {
        std::string entry = std::to_string(wave.wave) + " " + std::string(stageName(stage.stage)) +
                            ": " + run.sources[part.source].files[part.file].shown;
        if (!part.whole) {
          for (std::size_t i = 0; i < part.documents.size(); ++i) {
            entry += (i == 0 ? "#" : ",") + std::to_string(part.documents[i]);
          }
        }
        parts.push_back(entry);
      }
    }
  }
  return parts;
}

using Parts = std::vector<std::string>;

// Within a wave the expected sequence is definitions, config, other, webhooks, wherever the
// documents stand. In the first case the Widget is document 0 but comes after its definition,
// document 1, which splits the file into two parts. Inside one stage the order of sources and
// files is kept.
TEST(ApplyOrder, DependenciesComeFirstWhateverTheFilesOrder) {
  const struct {
    const char* name;
    TestRun run;
    Parts parts;
  } cases[] = {
      {"a definition after its custom resource in one file",
       TestRun().file("./k8s/widgets.yaml", {doc(widget("blue")), doc(widgetDefinition())}),
       {"0 definitions: ./k8s/widgets.yaml#1", "0 other: ./k8s/widgets.yaml#0"}},
      {"a definition in a file sorting after its custom resource's",
       TestRun()
           .file("./k8s/a-widget.yaml", {doc(widget("blue"))})
           .file("./k8s/b-crd.yaml", {doc(widgetDefinition())}),
       {"0 definitions: ./k8s/b-crd.yaml", "0 other: ./k8s/a-widget.yaml"}},
      {"a Deployment needing a ConfigMap and a ServiceAccount of a later file",
       TestRun()
           .file("./k8s/a-web.yaml", {doc(deployment("web"))})
           .file("./k8s/z-config.yaml",
                 {doc(configMap("settings")), doc(object("v1", "ServiceAccount", "web"))}),
       {"0 config: ./k8s/z-config.yaml", "0 other: ./k8s/a-web.yaml"}},
      {"webhooks last, across sources; sources in configuration order within a stage",
       TestRun()
           .file("./k8s/hook.yaml",
                 {doc(object("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration", "v"))})
           .file("./k8s/web.yaml", {doc(deployment("web"))})
           .source()
           .file("https://git.example/repo abc123 ns.yaml", {doc(object("v1", "Namespace", "team"))})
           .file("https://git.example/repo abc123 api.yaml", {doc(deployment("api"))}),
       {"0 definitions: https://git.example/repo abc123 ns.yaml", "0 other: ./k8s/web.yaml",
        "0 other: https://git.example/repo abc123 api.yaml", "0 webhooks: ./k8s/hook.yaml"}},
      {"a class defined by a definition of the run waits with the custom resources",
       TestRun().file("./k8s/gateway.yaml",
                      {doc(object("gateway.networking.k8s.io/v1", "GatewayClass", "eg")),
                       [] {
                         // The lambda is called on the spot because defines has to be set after
                         // doc() has built the document. This definition moves the GatewayClass,
                         // document 0, to the other stage, while the StorageClass, which no
                         // definition here claims, stays with the definitions: hence "#1,2" and
                         // "#0".
                         Doc made = doc(object("apiextensions.k8s.io/v1", "CustomResourceDefinition",
                                               "gatewayclasses.gateway.networking.k8s.io"));
                         made.objects[0].defines = DefinedKind{"gateway.networking.k8s.io", "GatewayClass"};
                         return made;
                       }(),
                       doc(object("storage.k8s.io/v1", "StorageClass", "fast"))}),
       {"0 definitions: ./k8s/gateway.yaml#1,2", "0 other: ./k8s/gateway.yaml#0"}},
      {"a class whose definition the run does not create stays a definition",
       TestRun().file("./k8s/gateway.yaml",
                      {doc(object("gateway.networking.k8s.io/v1", "GatewayClass", "eg")), doc(deployment("web"))}),
       {"0 definitions: ./k8s/gateway.yaml#0", "0 other: ./k8s/gateway.yaml#1"}},
  };
  // One loop runs the whole table, so the case's name is printed to tell which one differs.
  for (const auto& c : cases) EXPECT_EQ(describe(c.run, c.run.plan()), c.parts) << c.name;
}

// The order of precedence is quorvane.io/wave, then Argo CD's annotation, then the source's wave.
// An annotation of "0" counts as set: "early" goes to wave 0 although its source has wave 1. "+01"
// and "1" are the same wave, so both Deployments share one place and the file is described as
// whole, without document numbers.
TEST(ApplyOrder, WavesFromAnnotationsThenTheSource) {
  const struct {
    const char* name;
    TestRun run;
    Parts parts;
  } cases[] = {
      {"the tool's annotation, negative waves first",
       TestRun().file("./k8s/all.yaml", {doc(inWave(deployment("web"), "2")), doc(inWave(deployment("db"), "-3")),
                                         doc(deployment("cache")), doc(inWave(configMap("c"), "-1"))}),
       {"-3 other: ./k8s/all.yaml#1", "-1 config: ./k8s/all.yaml#3", "0 other: ./k8s/all.yaml#2",
        "2 other: ./k8s/all.yaml#0"}},
      {"Argo CD's annotation when the tool's is absent",
       TestRun().file("./k8s/argo.yaml", {doc(inSyncWave(deployment("web"), "5")),
                                          doc(inSyncWave(inWave(deployment("db"), "1"), "7"))}),
       {"1 other: ./k8s/argo.yaml#1", "5 other: ./k8s/argo.yaml#0"}},
      {"the tool's annotation decides alone: Argo CD's is not read beside it",
       TestRun().file("./k8s/both.yaml", {doc(inSyncWave(inWave(deployment("web"), "1"), "not a wave"))}),
       {"1 other: ./k8s/both.yaml"}},
      {"the configured wave of each source, overridden by annotations",
       TestRun()
           .source(1)
           .file("./k8s/app.yaml", {doc(deployment("app")), doc(inWave(deployment("early"), "0"))})
           .source(-1)
           .file("https://git.example/db c1 db.yaml", {doc(deployment("db"))}),
       {"-1 other: https://git.example/db c1 db.yaml", "0 other: ./k8s/app.yaml#1", "1 other: ./k8s/app.yaml#0"}},
      {"a wave written with a plus sign and leading zeros",
       TestRun().file("./k8s/web.yaml", {doc(inWave(deployment("a"), "+01")), doc(inWave(deployment("b"), "1"))}),
       {"1 other: ./k8s/web.yaml"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.run, c.run.plan()), c.parts) << c.name;
}

// One bad wave fails the whole plan, and the message gives the value, the object, the file and the
// annotation. 2147483648 is one more than a 32-bit integer holds and is refused, not wrapped. When
// two waves are bad, "one" in the first source is reported and "two" in the second is not.
TEST(ApplyOrder, AWaveThatIsNotAnIntegerStopsThePlan) {
  const struct {
    const char* name;
    TestRun run;
    const char* error;
  } cases[] = {
      {"the tool's annotation",
       TestRun().file("./k8s/web.yaml", {doc(configMap("ok")), doc(inWave(deployment("web"), "1.5"))}),
       "Invalid wave \"1.5\" of Deployment.v1.apps/web in ./k8s/web.yaml: quorvane.io/wave must be an "
       "integer from -2147483648 to 2147483647"},
      {"Argo CD's annotation, in a repository's file",
       TestRun().file("https://git.example/repo c1 web.yaml", {doc(inSyncWave(configMap("settings"), "first"))}),
       "Invalid wave \"first\" of ConfigMap/settings in https://git.example/repo c1 web.yaml: "
       "argocd.argoproj.io/sync-wave must be an integer from -2147483648 to 2147483647"},
      {"beyond 32 bits",
       TestRun().file("./k8s/web.yaml", {doc(inWave(deployment("web"), "2147483648"))}),
       "Invalid wave \"2147483648\" of Deployment.v1.apps/web in ./k8s/web.yaml: quorvane.io/wave must be an "
       "integer from -2147483648 to 2147483647"},
      {"a later item of a List, whose wave does not place it, is still checked",
       TestRun().file("./k8s/list.yaml", {list({configMap("a"), inWave(configMap("b"), "x")})}),
       "Invalid wave \"x\" of ConfigMap/b in ./k8s/list.yaml: quorvane.io/wave must be an integer from "
       "-2147483648 to 2147483647"},
      {"the first bad wave of the run, in the order of the sources",
       TestRun()
           .file("./k8s/a.yaml", {doc(inWave(deployment("a"), "one"))})
           .source()
           .file("https://git.example/repo c1 b.yaml", {doc(inWave(deployment("b"), "two"))}),
       "Invalid wave \"one\" of Deployment.v1.apps/a in ./k8s/a.yaml: quorvane.io/wave must be an integer "
       "from -2147483648 to 2147483647"},
  };
  for (const auto& c : cases) {
    // Calls the planner directly, as plan() would count the failure expected here against the
    // test.
    auto planned = planApplyOrder(c.run.sources);
    // An ASSERT, since error() may be read only when there is no value; a plan that succeeds ends
    // the test here.
    ASSERT_FALSE(planned.has_value()) << c.name;
    EXPECT_EQ(planned.error().message, c.error) << c.name;
  }
}

// The List's first item is a ConfigMap in wave 1, so all of the List goes to the config stage of
// wave 1. Its Deployment and its definition are not placed by their own kind or wave. The second
// document has its own place in wave 0, so the file is still split between documents.
TEST(ApplyOrder, AListTakesItsFirstItemsPlaceAndStaysWhole) {
  TestRun run;
  run.file("./k8s/list.yaml", {list({inWave(configMap("a"), "1"), deployment("web"),
                                     widgetDefinition()}),
                               doc(deployment("other"))});
  const ApplyOrder order = run.plan();
  // The parentheses around Parts{...} keep the commas inside the braces from being read as
  // separators of macro arguments.
  EXPECT_EQ(describe(run, order), (Parts{"0 other: ./k8s/list.yaml#1", "1 config: ./k8s/list.yaml#0"}));
  // Every item counts where the List is applied, and a definition among them
  // is read back after that stage.
  ASSERT_EQ(order.waves.size(), 2u);
  // Index 1 is wave 1, whose first stage is config: the ConfigMap, the Deployment and the
  // definition make 3.
  EXPECT_EQ(order.waves[1].stages[0].objects, 3u);
  EXPECT_EQ(definitionsApplied(run.sources, order.waves[1].stages[0]),
            std::vector<std::string>{"widgets.example.com"});
  // The List is the file's first document, so its text is everything before the first separator.
  EXPECT_EQ(run.text(order.waves[1].stages[0].parts[0]), run.texts[0][0].substr(0, run.texts[0][0].find("---")));
}

// A document without objects has nothing to place it by. In the first case documents 0 and 2 go
// with the Deployment, document 1, and document 4 goes with the ConfigMap, document 3. Such
// documents never ask for a place of their own, so a file with one Deployment between them stays
// whole.
TEST(ApplyOrder, DocumentsWithoutAnObjectGoWithTheirNeighbours) {
  const struct {
    const char* name;
    TestRun run;
    Parts parts;
  } cases[] = {
      {"with the document before, at the head with the first after",
       TestRun().file("./k8s/mixed.yaml", {noObject("# head\n"), doc(deployment("web")), noObject(""),
                                           doc(configMap("c")), noObject("# tail\n")}),
       {"0 config: ./k8s/mixed.yaml#3,4", "0 other: ./k8s/mixed.yaml#0,1,2"}},
      {"one place for every object: the file as it is",
       TestRun().file("./k8s/web.yaml", {noObject("# head\n"), doc(deployment("web")), noObject("\n")}),
       {"0 other: ./k8s/web.yaml"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.run, c.run.plan()), c.parts) << c.name;
}

// What counts is the number of objects, not of documents: blank documents, no documents at all and
// a List without items each leave a file out of the waves.
TEST(ApplyOrder, FilesWithoutObjectsAreNotApplied) {
  TestRun run;
  run.file("./k8s/off.yaml", {noObject(""), noObject("# disabled\n")})
      .file("./k8s/web.yaml", {doc(deployment("web"))})
      .source()
      .file("https://git.example/repo c1 empty.yaml", {})
      .file("https://git.example/repo c1 list.yaml", {list({})});
  const ApplyOrder order = run.plan();
  EXPECT_EQ(describe(run, order), Parts{"0 other: ./k8s/web.yaml"});
  using Index = std::pair<std::size_t, std::size_t>;
  // Pairs of source index and file index, in run order: off.yaml, then empty.yaml and list.yaml of
  // the second source.
  EXPECT_EQ(order.empty, (std::vector<Index>{{0, 0}, {1, 0}, {1, 1}}));
  // A run made up of such files plans to no waves, not to an error.
  EXPECT_TRUE(TestRun().file("./k8s/off.yaml", {noObject("")}).plan().waves.empty());
}

// Five documents fall into three parts. Documents 0 and 3 are not neighbours in the file, so their
// separate ranges are joined with a new "---" line. The comment in document 2 goes with the
// Deployment before it, even though it is written about the ConfigMap after it.
TEST(ApplyOrder, AFileInSeveralPartsKeepsEachDocumentsText) {
  TestRun run;
  run.file("./k8s/app.yaml", {doc(configMap("first")), doc(deployment("web")), noObject("# about the next\n"),
                              doc(configMap("second")), doc(inWave(deployment("late"), "1"))});
  const ApplyOrder order = run.plan();
  ASSERT_EQ(describe(run, order), (Parts{"0 config: ./k8s/app.yaml#0,3", "0 other: ./k8s/app.yaml#1,2",
                                         "1 other: ./k8s/app.yaml#4"}));
  EXPECT_EQ(run.text(order.waves[0].stages[0].parts[0]),
            objectText(configMap("first")) + "---\n" + objectText(configMap("second")));
  EXPECT_EQ(run.text(order.waves[0].stages[1].parts[0]),
            objectText(deployment("web")) + "---\n# about the next\n");
  EXPECT_EQ(run.text(order.waves[1].stages[0].parts[0]), objectText(inWave(deployment("late"), "1")));
  // Documents 0 and 3 hold one object each.
  EXPECT_EQ(order.waves[0].stages[0].parts[0].objects, 2u);
}

TEST(PartText, JoinsTheDocumentsOwnText) {
  // Documents as the reader delimits them in a text with markers, a
  // document without a final line feed, an empty one and CRLF line ends.
  const std::string text = "%YAML 1.1\n---\na: 1\n...\n--- b: 2\n---\n---\r\nc: 3\r\n---\nd: 4";
  // Finds a document's range by its own text, leaving the markers out. The text given must occur
  // in the file, and its first occurrence must be the one meant, as find stops there.
  auto at = [&](std::string_view own) {
    const std::size_t begin = text.find(own);
    return OrderDocument{begin, begin + own.size(), {configMap("x")}};
  };
  // The search stops at the first of two markers in a row. Adding 4, the length of "---" and its
  // line feed, gives the start of the second marker, where the empty document begins and ends.
  const std::size_t empty = text.find("---\n---\r\n") + 4;
  OrderFile file{"./k8s/x.yaml",
                 {at("a: 1\n"), at("b: 2\n"), OrderDocument{empty, empty, {}}, at("c: 3\r\n"), at("d: 4")}};
  // A final line feed is added where a document lacks one, so "d: 4" cannot run into what follows.
  // The empty document 2 adds neither text nor a separator between documents 0 and 3. CRLF inside
  // a document is kept, while the separators put between documents end in a plain line feed. With
  // whole set, the file's text comes back unchanged, directive and missing final line feed
  // included.
  const struct {
    std::vector<std::size_t> documents;
    bool whole;
    std::string text;
  } cases[] = {
      {{0, 1}, false, "a: 1\n---\nb: 2\n"},
      {{0, 2, 3}, false, "a: 1\n---\nc: 3\r\n"},
      {{4}, false, "d: 4\n"},
      {{3, 4}, false, "c: 3\r\n---\nd: 4\n"},
      {{2}, false, ""},
      {{0, 1, 2, 3, 4}, true, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partText(text, file, ApplyPart{0, 0, c.documents, 0, c.whole}), c.text) << c.text;
  }
  // A range past the text (a reader's mistake) gives nothing rather than a
  // throw.
  OrderFile beyond{"./k8s/x.yaml", {OrderDocument{text.size() - 1, text.size() + 5, {}}}};
  // The range begins on the last byte and ends 5 past the text. It is dropped altogether, not
  // shortened to the one byte that exists.
  EXPECT_EQ(partText(text, beyond, ApplyPart{0, 0, {0}, 0, false}), "");
}

// The other stage of wave 0 gathers files of both sources, 7 Deployments and 2 more, which makes
// 9. With 1 definition, 4 ConfigMaps and 1 webhook configuration the wave comes to 15.
TEST(ApplyOrder, CountsObjectsByWaveAndStage) {
  // The copies differ only in name, o0, o1 and so on. Kind, wave and defines are kept, so all of
  // them belong in the same wave and stage.
  auto many = [](OrderObject made, int count) {
    std::vector<Doc> docs;
    for (int i = 0; i < count; ++i) {
      made.object.name = "o" + std::to_string(i);
      docs.push_back(doc(made));
    }
    return docs;
  };
  TestRun run;
  run.file("./k8s/crd.yaml", many(widgetDefinition(), 1))
      .file("./k8s/config.yaml", many(configMap("c"), 4))
      .file("./k8s/apps.yaml", many(deployment("d"), 7))
      .file("./k8s/hook.yaml", many(object("admissionregistration.k8s.io/v1", "MutatingWebhookConfiguration", "m"), 1))
      .source()
      .file("https://git.example/repo c1 apps.yaml", many(deployment("r"), 2))
      .file("https://git.example/repo c1 late.yaml", many(inWave(deployment("l"), "1"), 3));
  std::vector<std::string> counts;
  // plan() returns a temporary. Binding the loop to its waves member keeps the whole order alive
  // until the loop ends.
  for (const WaveStages& wave : run.plan().waves) {
    counts.push_back("wave " + std::to_string(wave.wave) + ": " + std::to_string(wave.objects));
    for (const StageParts& stage : wave.stages) {
      // The parts' counts are added up separately, to check that they agree with the stage's own
      // count.
      std::size_t parts = 0;
      for (const ApplyPart& part : stage.parts) parts += part.objects;
      EXPECT_EQ(parts, stage.objects);
      counts.push_back(std::string(stageName(stage.stage)) + ": " + std::to_string(stage.objects));
    }
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"wave 0: 15", "definitions: 1", "config: 4", "other: 9",
                                              "webhooks: 1", "wave 1: 3", "other: 3"}));
}

// The definitions stage holds the widgets definition twice, once from each source, with the
// gadgets definition between them and a Namespace at the end. definitionsApplied drops the repeat
// and leaves the Namespace out, while objectsOf keeps both.
TEST(ApplyOrder, TheObjectsAndDefinitionsOfWavesAndStages) {
  OrderObject gadgets = object("apiextensions.k8s.io/v1", "CustomResourceDefinition", "gadgets.example.com");
  gadgets.defines = DefinedKind{"example.com", "Gadget"};
  TestRun run;
  run.file("./k8s/b.yaml", {doc(widget("blue")), doc(widgetDefinition()), doc(configMap("c"))})
      .source()
      .file("https://git.example/repo c1 crds.yaml",
            {doc(gadgets), doc(widgetDefinition()), doc(object("v1", "Namespace", "team"))});
  const ApplyOrder order = run.plan();
  ASSERT_EQ(order.waves.size(), 1u);
  const WaveStages& wave = order.waves[0];
  // Definitions, config and other. No stage is made for webhooks, as the run has none, so index 2
  // is other.
  ASSERT_EQ(wave.stages.size(), 3u);
  // The same definition in two sources is read back once.
  EXPECT_EQ(definitionsApplied(run.sources, wave.stages[0]),
            (std::vector<std::string>{"widgets.example.com", "gadgets.example.com"}));
  EXPECT_TRUE(definitionsApplied(run.sources, wave.stages[2]).empty());
  EXPECT_EQ(objectsOf(run.sources, wave.stages[2]), std::vector<KubeObject>{widget("blue").object});
  std::vector<std::string> refs;
  // A whole wave lists its objects stage by stage: the Widget is the first document of the first
  // file but comes last here.
  for (const KubeObject& made : objectsOf(run.sources, wave)) refs.push_back(kubeRef(made));
  EXPECT_EQ(refs, (std::vector<std::string>{
                      "CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com",
                      "CustomResourceDefinition.v1.apiextensions.k8s.io/gadgets.example.com",
                      "CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com",
                      "Namespace/team", "ConfigMap/c", "Widget.v1.example.com/blue"}));
  // Reads the sources, not the plan, and gives kinds in the order they first appear: Widget once,
  // although two documents define it, then Gadget.
  EXPECT_EQ(definedKinds(run.sources),
            (std::vector<DefinedKind>{{"example.com", "Widget"}, {"example.com", "Gadget"}}));
}

}  // namespace
}  // namespace quorvane
