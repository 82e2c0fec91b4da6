/*
 * Checks two text filters over tables of inputs: which namespace names are accepted, with the
 * wording of the refusal, and which kubectl error output means only that objects are missing. A
 * failed row prints its input, and the later rows still run.
 */
#include "kube/kubectl.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(ValidNamespace, AcceptsOnlyKubernetesNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Lengths 63 and 64 lie on either side of the limit. The explicit length 3 keeps the NUL inside
  // the string; without it the constructor would stop at "a", which is a valid name.
  const Case cases[] = {
      {"dev", true},
      {"0", true},
      {"a-b-1", true},
      {"9lives", true},
      {std::string(63, 'z'), true},
      {"", false},
      {std::string(64, 'z'), false},
      {"-n", false},
      {"--server=https://evil", false},
      {"a-", false},
      {"Dev", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"<no value>", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validNamespace(c.name), c.valid) << c.name;
}

TEST(ValidNamespace, MessageNamesTheValue) {
  EXPECT_EQ(invalidNamespaceMessage("--server=x"),
            "Invalid namespace \"--server=x\": must be 1 to 63 lower-case letters, digits or "
            "\"-\", starting and ending with a letter or digit");
}

TEST(OnlyNotFoundErrors, TellsMissingObjectsFromOtherFailures) {
  // Output with no error line at all gives false, so silence or a lone warning is not taken for a
  // missing object. One NotFound is not enough either when another error stands beside it.
  const struct {
    const char* errors;
    bool onlyNotFound;
  } cases[] = {
      {"Error from server (NotFound): deployments.apps \"web\" not found\n", true},
      {"Error from server (NotFound): a\n\nError from server (NotFound): b\n", true},
      {"  Error from server (NotFound): a\r\n", true},
      {"", false},
      {"\n", false},
      {"Error from server (Forbidden): deployments.apps is forbidden\n", false},
      {"Error from server (NotFound): a\nerror: the server doesn't have a resource type \"x\"\n", false},
      // A warning, such as a deprecated version's, is no error.
      {"Warning: batch/v1beta1 CronJob is deprecated in v1.21+, unavailable in v1.25+; use batch/v1 CronJob\n"
       "Error from server (NotFound): cronjobs.batch \"nightly\" not found\n",
       true},
      {"W0102 10:00:00.000000   12 warnings.go:70] deprecated\nError from server (NotFound): a\n", true},
      {"Warning: deprecated\n", false},
      {"Warning: deprecated\nError from server (Forbidden): b\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onlyNotFoundErrors(c.errors), c.onlyNotFound) << c.errors;
}

}  // namespace
}  // namespace quorvane
