#include "dispatcher/classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dispatcher/url_pattern.h"
#include "tests/unit/log_capture.h"

namespace dispatcher {
namespace {

using corvane_test::Error;
using corvane_test::Info;
using corvane_test::Line;

PolicyRule Rule(std::vector<std::string> patterns) {
  PolicyRule rule;
  rule.has_patterns = true;
  for (std::string& text : patterns) rule.patterns.push_back({true, std::move(text)});
  return rule;
}

class ClassifierTest : public testing::Test {
 protected:
  Classification Classify(const std::optional<PolicyRules>& rules, std::string_view url) {
    log_.Clear();
    return ClassifyUrl(rules, url, InvalidPatternHandling::kAbort);
  }
  corvane_test::LogCapture log_;
};

TEST_F(ClassifierTest, NoPolicyMakesEveryUrlAWorkUrl) {
  for (const std::optional<PolicyRules>& rules : {std::optional<PolicyRules>(), std::optional(PolicyRules{})}) {
    for (const char* url : {"mailto:a@b.test", "http:"}) {
      EXPECT_TRUE(Classify(rules, url).is_work) << url;
      EXPECT_EQ(log_.lines(), std::vector<Line>{Error("No policy doc URLs found. Re-directing to Corvane.")});
    }
  }
}

TEST_F(ClassifierTest, OnlyWebSchemesCanBeWorkUrlsAndTheTestIsSilent) {
  PolicyRules rules = {Rule({"*", "*corp.test*"})};
  for (const char* url : {"mailto:someone@corp.test", "file:///home/corp.test/a", "FTP://corp.test/",
                          "corp.test/a", "//corp.test/a", "a/b:c", "?a:b", ":x", "http+x://corp.test/", "mailto:"}) {
    EXPECT_FALSE(Classify(rules, url).is_work) << url;
    EXPECT_TRUE(log_.lines().empty()) << url;
  }
}

TEST_F(ClassifierTest, SubjectIsTheLoweredUrlWithoutSchemeAndPortEndingInASlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Intra.Corp.TEST/APP/Page", "intra.corp.test/app/page/"}, {"https://Corp.Test./x", "corp.test/x/"},
      {"https://intra.corp.test:8443/app/", "intra.corp.test/app/"},
      {"https://user:Secret@corp.test:8443/p?q=1#F", "user:secret@corp.test/p?q=1#f/"},
      {"https://corp.test?x=1", "corp.test/?x=1/"}, {"https://corp.test:1#", "corp.test/#/"},
      {"https://h/p?q#f#g?h", "h/p?q#f#g?h/"}, {"https://h/%7Euser/%2F", "h/%7euser/%2f/"},
      {"http://[::1]:8080/x", "[::1]/x/"}, {"http:///path", "path/"}, {"http:opaque", "opaque/"},
      // Rejected by browsers: the URL as written.
      {"http://user:pw@[fe80::1%25en0]:80", "user:pw@[fe80::1%25en0]/"}, {"http://host:abc/", "host:abc/"},
      {"http://[::1/", "[::1/"}, {"http://", "//"}, {"http://:80", "//"}, {"http:?q", "?q/"},
  };
  for (const auto& [url, subject] : cases) {
    EXPECT_EQ(Classify(PolicyRules{Rule({"never"})}, url).subject, subject) << url;
  }
}

TEST_F(ClassifierTest, DecisionsOnTheSubject) {
  struct Case {
    std::vector<std::string> patterns;
    std::string url;
    bool is_work;
  };
  const std::string user_url = "https://user:Secret@corp.test:8443/x", ecole = "https://\xC3\x89" "COLE.corp.test/X";
  const std::vector<Case> cases = {
      {{"intra.corp.test", "*.corp.test"}, "https://intra.corp.test/", false},
      {{"intra.corp.test/app/*"}, "http://intra.corp.test:80/app/x", true},
      {{"corp.test/*"}, user_url, false}, {{"*@corp.test/*"}, user_url, true},
      {{"corp.test/*"}, "https://corp.test?x=1", true}, {{"corp.test?x=1/"}, "https://corp.test?x=1", false},
      {{"[[]::1\\]/*"}, "http://[0:0::1]:8080/x", true},
      // The host in Unicode, and the URL as written, also decide.
      {{"xn--fa-hia.corp.test/*"}, "https://FA\xC3\x9F.corp.test/", true},
      {{"fa\xC3\x9F.corp.test/*"}, "https://xn--fa-hia.corp.test/", true},
      {{"corp.test./*"}, "https://corp.test./", true}, {{"corp.test[?]x=1/"}, "https://corp.test?x=1", true},
      {{"corp.test/\xC3\xA9/"}, "https://corp.test/\xC3\xA9", true},
      // The URL is lowered as text, the pattern for ASCII only.
      {{"\xC3\xA9" "cole.corp.test/*"}, ecole, true}, {{"\xC3\x89" "cole.corp.test/*"}, ecole, false},
      {{"^[a-z]+\\d?.corp.test/$"}, "https://host7.corp.test", true},
      // Only the exact catch-all is reserved.
      {{" */*"}, "https:// a/b", true}, {{"*/**"}, "https://a/b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(PolicyRules{Rule(c.patterns)}, c.url).is_work, c.is_work) << c.patterns[0] << " vs " << c.url;
  }
}

TEST_F(ClassifierTest, FirstMatchWinsAndOnlyPatternsTriedAreLoggedAsWritten) {
  PolicyRule no_patterns = Rule({"*"}), mixed = Rule({"*", "intra.corp.test/*"});
  no_patterns.has_patterns = false;
  mixed.patterns[0].is_string = false;
  const PolicyRules two = {Rule({"other.test/*", "*.CORP.test/*"}), Rule({"*", "never.test/*"})};
  struct Case {
    PolicyRules rules;
    std::string url;
    bool is_work;
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {two, "https://intra.corp.test/app", true, {"other.test/*", "*.CORP.test/*"}},
      {two, "https://elsewhere.test/", true, {"other.test/*", "*.CORP.test/*", "*"}},
      {{Rule({"a.test/*", "b.test/*"}), Rule({"c.test/*"})}, "https://d.test/", false,
       {"a.test/*", "b.test/*", "c.test/*"}},
      // The catch-all, rules without patterns and patterns that are no strings are skipped silently.
      {{Rule({"*/*"})}, "https://intra.corp.test/app/", false, {}},
      {{Rule({"*/*", "*/*/"}), Rule({"*/*"})}, "https://intra.corp.test/app/", true, {"*/*/"}},
      {{no_patterns, mixed}, "https://intra.corp.test/x", true, {"intra.corp.test/*"}},
      {{no_patterns}, "https://intra.corp.test/x", false, {}},
      // Three spellings of the subject, each pattern tried once.
      {{Rule({"other.test/*", "*/app/../"})}, "https://XN--FA-HIA.corp.test/app/..", true,
       {"other.test/*", "*/app/../"}},
  };
  for (const Case& c : cases) {
    Classification result = Classify(c.rules, c.url);
    EXPECT_EQ(result.is_work, c.is_work) << c.url;
    EXPECT_EQ(result.pattern, c.is_work ? c.tried.back() : "") << c.url;
    std::vector<Line> tried;
    for (const std::string& pattern : c.tried) tried.push_back(Info("Pattern : " + pattern));
    EXPECT_EQ(log_.lines(), tried) << c.url;
  }
}

TEST_F(ClassifierTest, TwoMegabyteUrls) {
  std::string path(2 * 1024 * 1024, 'p');
  std::string url = "https://INTRA.corp.test:8443/" + path + "?q=1";
  Classification result = Classify(PolicyRules{Rule({"other.test/*", "*.corp.test/*"})}, url);
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.subject, "intra.corp.test/" + path + "?q=1/");
  EXPECT_FALSE(Classify(PolicyRules{Rule({"*.other.test/*", "*/x*", "intra.corp.test/*b/"})}, url).is_work);
  EXPECT_TRUE(Classify(PolicyRules{Rule({"(intra|extra).corp.test/p+[?]q=1/"})}, url).is_work);
  EXPECT_TRUE(Classify(PolicyRules{Rule({"*.corp.test/*"})}, url + "\n").is_work);  // browsers drop it
  // A line break (in a URL that browsers reject) sends even a wildcard pattern to the expression library.
  url.replace(8, 5, "IN RA");
  EXPECT_FALSE(Classify(PolicyRules{Rule({"*.corp.test/*"})}, url + "\n").is_work);
  EXPECT_TRUE(Classify(PolicyRules{Rule({"*.corp.test/*\n/"})}, url + "\n").is_work);
}

TEST_F(ClassifierTest, MatchingThatGivesUpOrAHostThatCannotBeReadIsAWorkUrlWithOneErrorLine) {
  Classification result =
      Classify(PolicyRules{Rule({"(a|aa)+/", "never"})}, "https://" + std::string(64, 'a') + "c/");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.pattern, "(a|aa)+/");
  EXPECT_EQ(log_.lines(),
            (std::vector<Line>{Info("Pattern : (a|aa)+/"),
                               Error("Pattern matching gave up, treating URL as a work URL. Pattern : (a|aa)+/")}));
  // Deep repetition over a long subject hits the depth limit, not the stack.
  EXPECT_TRUE(Classify(PolicyRules{Rule({"(a)+/"})}, "https://" + std::string(2 * 1024 * 1024, 'a') + "c/").is_work);
  EXPECT_EQ(log_.lines().size(), 2u);
  // libidn2 refuses symbols that browsers map; no guess either, unless the URL as written matches.
  const std::string coffee = "https://\xE2\x98\x95.corp.test/";
  result = Classify(PolicyRules{Rule({"other.test/*"})}, coffee);
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kHostUnreadable);
  EXPECT_EQ(log_.lines(), (std::vector<Line>{Info("Pattern : other.test/*"),
                                              Error("Could not read the URL's host as a browser would, "
                                                    "treating URL as a work URL.")}));
  EXPECT_EQ(Classify(PolicyRules{Rule({"*.corp.test/*"})}, coffee).reason, ClassificationReason::kMatched);
}

// One classifier for a run of URLs, as the dispatcher and explain keep it:
// patterns prepared for one URL answer the next the same way, also beyond
// those kept prepared, and a broken pattern is reported only for a URL that
// reaches it.
TEST_F(ClassifierTest, AClassifierKeptForManyUrlsDecidesAsAFreshOne) {
  std::vector<std::string> patterns = {"a.test/*", "corp.test/(app|web)/*"};
  for (int i = 0; i < 20000; ++i) patterns.push_back("f" + std::to_string(i) + ".test/");
  patterns.insert(patterns.end(), {"(", "*"});
  UrlClassifier classifier(PolicyRules{Rule(patterns)});
  struct Step {
    std::string url;
    ClassificationReason reason;
    size_t tried;
  };
  const std::vector<Step> steps = {
      {"https://a.test/x", ClassificationReason::kMatched, 1},
      {"https://corp.test/web/", ClassificationReason::kMatched, 2},
      {"https://f19999.test/", ClassificationReason::kMatched, 20002},
      {"https://corp.test/mail/", ClassificationReason::kInvalidPattern, 20003},
      {"https://f19999.test/", ClassificationReason::kMatched, 20002},
      {"https://corp.test/app/", ClassificationReason::kMatched, 2},
      {"https://a.test/", ClassificationReason::kMatched, 1},
  };
  for (const Step& step : steps) {
    log_.Clear();
    Classification result = classifier.Classify(step.url, InvalidPatternHandling::kReport);
    EXPECT_EQ(result.reason, step.reason) << step.url;
    EXPECT_EQ(log_.lines().size(), step.tried) << step.url;
    Classification fresh = ClassifyUrl(classifier.rules(), step.url, InvalidPatternHandling::kReport);
    EXPECT_EQ(fresh.reason, result.reason) << step.url;
    EXPECT_EQ(fresh.error, result.error) << step.url;
  }
}

using ClassifierDeathTest = ClassifierTest;

TEST_F(ClassifierDeathTest, InvalidPatternsAndSchemeAndColonAloneEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PolicyRules rules = {Rule({"other.test/*", "("})};
  EXPECT_DEATH(Classify(rules, "https://corp.test/"), "Invalid URL pattern \"\\(\"");
  EXPECT_DEATH(MatchUrlPattern("corp.test/", "*.corp.test/[a-"),
               "Invalid URL pattern \"\\*.corp.test/\\[a-\": '\\[' without its '\\]' at offset 20");
  EXPECT_DEATH(Classify(rules, "http:"), "http:");
  EXPECT_DEATH(Classify(rules, "WSS:"), "WSS:");
  // An earlier match never reaches the broken pattern.
  EXPECT_TRUE(Classify(PolicyRules{Rule({"corp.test/*", "("})}, "https://corp.test/").is_work);
}

}  // namespace
}  // namespace dispatcher
