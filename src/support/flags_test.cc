/*
 * Runs argument lists through a small set of options and compares what was stored, the outcome and
 * the error text. The table tests share a helper that builds a fresh FlagSet for each list, so no
 * value carries over from one case to the next. The usage test builds its own set, with one more
 * switch, and compares the whole listing.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Holds the option targets next to the parse result, so a test can check the stored values and the
// outcome together.
struct Parsed {
  std::string config, redis, namespaceName, artifact;
  bool clearState = false;
  FlagSet::ParseResult result;
};

// The options point at members of the local `parsed`. That is sound because the pointers are used
// only inside parse, and the FlagSet is gone once this function returns.
Parsed parseArguments(const std::vector<std::string>& arguments) {
  Parsed parsed;
  FlagSet flags;
  flags.text("config", "Config file", &parsed.config);
  flags.text("redis", "Redis state DB. Ex: localhost:6379", &parsed.redis);
  flags.text("namespace", "Namespace", &parsed.namespaceName);
  flags.text("artifact", "Create YAML with what was deployed", &parsed.artifact);
  flags.toggle("clear-state", "Clear the state for this namespace", &parsed.clearState);
  parsed.result = flags.parse(arguments);
  return parsed;
}

// Checks the stored values as well as the outcome, since a list that stops early still counts as
// parsed.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string config, namespaceName;
    bool clearState;
  };
  // The rows with "stop", "--", "-" and "" put "-config x" behind the stopping point; the empty
  // config expected there shows that it was not read. The rows that repeat an option show that the
  // last value wins, for text options and switches alike.
  const Case cases[] = {
      {{}, "", "", false},
      {{"-config", "a.yaml"}, "a.yaml", "", false},
      {{"--config", "a.yaml"}, "a.yaml", "", false},
      {{"-config=a.yaml"}, "a.yaml", "", false},
      {{"--config=a=b"}, "a=b", "", false},
      {{"-config="}, "", "", false},
      {{"-config", "-namespace"}, "-namespace", "", false},  // a text option takes the next argument whatever it is
      {{"-clear-state"}, "", "", true},
      {{"-clear-state=true"}, "", "", true},
      {{"-clear-state=1"}, "", "", true},
      {{"-clear-state=t"}, "", "", true},
      {{"-clear-state=T"}, "", "", true},
      {{"-clear-state=TRUE"}, "", "", true},
      {{"-clear-state=True"}, "", "", true},
      {{"-clear-state", "-clear-state=false"}, "", "", false},
      {{"-clear-state=0"}, "", "", false},
      {{"-clear-state=f"}, "", "", false},
      {{"-clear-state=F"}, "", "", false},
      {{"-clear-state=FALSE"}, "", "", false},
      {{"-clear-state=False"}, "", "", false},
      {{"-clear-state", "false"}, "", "", true},  // a switch never takes the next argument
      {{"-namespace", "a", "-namespace", "b"}, "", "b", false},
      {{"-namespace", "a", "stop", "-config", "x"}, "", "a", false},
      {{"-namespace", "a", "--", "-config", "x"}, "", "a", false},
      {{"-namespace", "a", "-", "-config", "x"}, "", "a", false},
      {{"", "-config", "x"}, "", "", false},
  };
  for (const Case& c : cases) {
    Parsed parsed = parseArguments(c.arguments);
    // Names the argument list in any failure below, as the loop would otherwise not tell which row
    // failed.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(parsed.result.outcome, FlagSet::Outcome::parsed) << parsed.result.error;
    EXPECT_EQ(parsed.config, c.config);
    EXPECT_EQ(parsed.namespaceName, c.namespaceName);
    EXPECT_EQ(parsed.clearState, c.clearState);
  }
}

// Covers the lists that end in an error or in a request for help, with the exact line to show.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> arguments;
    FlagSet::Outcome outcome;
    std::string error;
  };
  // Messages name an option with one dash and without its value, however it was typed:
  // "--unknown=3" is reported as "-unknown". "-clear-state=" counts as having a value, the empty
  // one, which is not a truth value. Help carries no error text, even when written as "-help=1".
  const Case cases[] = {
      {{"-unknown"}, FlagSet::Outcome::error, "flag provided but not defined: -unknown"},
      {{"--unknown=3"}, FlagSet::Outcome::error, "flag provided but not defined: -unknown"},
      {{"-config"}, FlagSet::Outcome::error, "flag needs an argument: -config"},
      {{"-config", "a", "--redis"}, FlagSet::Outcome::error, "flag needs an argument: -redis"},
      {{"-clear-state=yes"}, FlagSet::Outcome::error,
       "invalid boolean value \"yes\" for -clear-state: parse error"},
      {{"-clear-state="}, FlagSet::Outcome::error,
       "invalid boolean value \"\" for -clear-state: parse error"},
      {{"---config"}, FlagSet::Outcome::error, "bad flag syntax: ---config"},
      {{"-=x"}, FlagSet::Outcome::error, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::help, ""},
      {{"--help"}, FlagSet::Outcome::help, ""},
      {{"-help=1"}, FlagSet::Outcome::help, ""},
  };
  for (const Case& c : cases) {
    Parsed parsed = parseArguments(c.arguments);
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(parsed.result.outcome, c.outcome);
    EXPECT_EQ(parsed.result.error, c.error);
  }
}

// The options are registered out of alphabetical order, "redis" before "namespace" and "artifact",
// so the listing matches only if usage sorts them. Text options carry the word "string" after the
// name and switches do not.
TEST(FlagSet, UsageListingIsSortedAndExact) {
  // Registration needs targets, but usage neither reads nor writes them.
  std::string config, redis, namespaceName, artifact;
  bool clearState = false, version = false;
  FlagSet flags;
  flags.text("config", "Config file", &config);
  flags.text("redis", "Redis state DB. Ex: localhost:6379", &redis);
  flags.text("namespace", "Namespace", &namespaceName);
  flags.text("artifact", "Create YAML with what was deployed", &artifact);
  flags.toggle("clear-state", "Clear the state for this namespace", &clearState);
  flags.toggle("version", "Print the version and exit", &version);
  EXPECT_EQ(flags.usage("./quorvane"),
            "Usage of ./quorvane:\n"
            "  -artifact string\n"
            "    \tCreate YAML with what was deployed\n"
            "  -clear-state\n"
            "    \tClear the state for this namespace\n"
            "  -config string\n"
            "    \tConfig file\n"
            "  -namespace string\n"
            "    \tNamespace\n"
            "  -redis string\n"
            "    \tRedis state DB. Ex: localhost:6379\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

}  // namespace
}  // namespace quorvane
