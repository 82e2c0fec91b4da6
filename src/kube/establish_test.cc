#include "kube/establish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "world/kube_answers.h"
#include "world/kubectl_standin.h"
#include "world/log.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::listJson;
using testing::logLinesOf;

constexpr const char* kRef = "CustomResourceDefinition.v1.apiextensions.k8s.io/";

// A definition as kubectl shows it, with the conditions that tell whether it
// is established.
std::string definition(const std::string& name, const std::string& established,
                       const std::string& namesAccepted = "True") {
  return R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":")" +
         name + R"("},"status":{"conditions":[{"type":"NamesAccepted","status":")" + namesAccepted +
         R"(","reason":"NoConflicts","message":""},{"type":"Established","status":")" + established +
         R"(","reason":"Installing","message":"the initial names have been accepted"}]}})";
}

// The recording kubectl stand-in first on PATH for the test's life.
class EstablishTest : public ::testing::Test {
 protected:
  // The N-th read (from 1; 0: every read not given one of its own) answers so.
  void answer(int read, const std::string& output, int status = 0, const std::string& errors = "") const {
    kubectl_->answer("get-objects", read, output, status, errors);
  }

  Result<void> wait(std::vector<std::string> names, const std::string& timeout = "20s",
                    std::chrono::milliseconds pollEvery = 20ms) const {
    EstablishRequest request{std::move(names), {}, {}, pollEvery};
    request.timeout = parseConfiguredDuration("crdTimeout", timeout, "2m", "").value();
    return waitUntilEstablished(request);
  }

  testing::KubectlOnPath kubectl_;
};

// The definition is read every poll until both conditions are True; each
// read names it as the run applied it, in version v1 and without a
// namespace.
TEST_F(EstablishTest, ReadsUntilEstablishedAndSaysSo) {
  answer(1, definition("widgets.example.com", "False"));
  answer(2, definition("widgets.example.com", "True", "False"));
  answer(0, definition("widgets.example.com", "True"));
  Result<void> waited;
  auto log = logLinesOf([&] { waited = wait({"widgets.example.com"}); });
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_THAT(log, ElementsAre(std::string("Established: ") + kRef + "widgets.example.com"));
  const std::string call = std::string("get ") + kRef + "widgets.example.com -o json";
  EXPECT_THAT(kubectl_->commandLines(), ElementsAre(call, call, call));
}

// kubectl throttles a call past 10 requests: 12 definitions are read in two
// calls, and a later poll reads only those not yet established.
TEST_F(EstablishTest, ReadsAtMostTenAtATimeAndOnlyThoseStillPending) {
  std::vector<std::string> names;
  std::vector<std::string> first;
  for (int i = 0; i < 12; ++i) {
    names.push_back("d" + std::to_string(i) + ".example.com");
    first.push_back(definition(names.back(), i == 11 ? "False" : "True"));
  }
  answer(1, listJson({first.begin(), first.begin() + 10}));
  answer(2, listJson({first.begin() + 10, first.end()}));
  answer(0, definition("d11.example.com", "True"));
  Result<void> waited;
  auto log = logLinesOf([&] { waited = wait(names); });
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log.back(), std::string("Established: ") + kRef + "d11.example.com");
  std::vector<std::string> calls = kubectl_->commandLines();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), '/'), 10);
  EXPECT_EQ(calls[1], std::string("get ") + kRef + "d10.example.com " + kRef + "d11.example.com -o json");
  EXPECT_EQ(calls[2], std::string("get ") + kRef + "d11.example.com -o json");
}

// At the time-out, each definition still pending is named with its reason:
// the condition that is not True, "not found" for one kubectl did not list,
// the read's failure when no read could be read.
TEST_F(EstablishTest, ATimeOutNamesEachDefinitionAndWhy) {
  const std::string notFound = "Error from server (NotFound): customresourcedefinitions.apiextensions.k8s.io "
                               "\"gadgets.example.com\" not found\n";
  const struct {
    std::string output;
    int status;
    std::string errors;
    std::string message;
  } cases[] = {
      {listJson({definition("widgets.example.com", "False")}), 1, notFound,
       std::string(kRef) + "widgets.example.com not established after 1.5s: Established Installing: the "
                           "initial names have been accepted; " +
           kRef + "gadgets.example.com not established after 1.5s: not found"},
      {listJson({definition("widgets.example.com", "False", "False"), definition("gadgets.example.com", "True")}), 0,
       "", std::string(kRef) + "widgets.example.com not established after 1.5s: NamesAccepted NoConflicts"},
      {"", 1, "error: You must be logged in to the server (Unauthorized)\n",
       std::string(kRef) + "widgets.example.com not established after 1.5s: cannot be read: exit status 1: "
                           "error: You must be logged in to the server (Unauthorized); " +
           kRef + "gadgets.example.com not established after 1.5s: cannot be read: exit status 1: error: "
                  "You must be logged in to the server (Unauthorized)"},
  };
  for (const auto& c : cases) {
    answer(0, c.output, c.status, c.errors);
    Result<void> waited;
    logLinesOf([&] { waited = wait({"widgets.example.com", "gadgets.example.com"}, "1.5s", 200ms); });
    ASSERT_FALSE(waited) << c.message;
    EXPECT_EQ(waited.error().message, c.message);
  }
}

// A lost lock or a stop ends the wait at once with its error: here after
// the second read.
TEST_F(EstablishTest, TheCheckpointEndsTheWait) {
  answer(0, definition("widgets.example.com", "False"));
  int checked = 0;
  EstablishRequest request{{"widgets.example.com"}, {1min, "1m"}, [&]() -> Result<void> {
                             if (++checked == 4) return fail("Lost the deployment lock of dev: gone");
                             return {};
                           },
                           20ms};
  Result<void> waited;
  logLinesOf([&] { waited = waitUntilEstablished(request); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "Lost the deployment lock of dev: gone");
  EXPECT_EQ(kubectl_->commandLines().size(), 2u);
}

}  // namespace
}  // namespace quorvane
