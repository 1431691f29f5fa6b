#include "dispatcher/classifier.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace dispatcher {
namespace {

struct Line {
  int severity;
  std::string message;
};

std::vector<Line>* g_lines = nullptr;

bool CaptureLine(int severity, const char*, int, size_t message_start, const std::string& line) {
  std::string message = line.substr(message_start);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  g_lines->push_back({severity, message});
  return true;
}

PolicyRule Rule(std::initializer_list<const char*> patterns) {
  PolicyRule rule;
  rule.has_patterns = true;
  for (const char* text : patterns) rule.patterns.push_back({true, text});
  return rule;
}

PolicyRules Rules(std::initializer_list<PolicyRule> rules) { return PolicyRules(rules); }

class ClassifierTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = logging::GetMinimumLogLevel();
    g_lines = &lines_;
    logging::SetMinimumLogLevel(-1);
    logging::SetLogMessageHandler(&CaptureLine);
  }
  void TearDown() override {
    logging::SetLogMessageHandler(nullptr);
    logging::SetMinimumLogLevel(saved_level_);
    g_lines = nullptr;
  }

  Classification Classify(const std::optional<PolicyRules>& rules, std::string_view url) {
    lines_.clear();
    return ClassifyUrl(rules, url, InvalidPatternHandling::kAbort);
  }

  std::vector<std::string> Logged() const {
    std::vector<std::string> messages;
    for (const Line& line : lines_) messages.push_back(line.message);
    return messages;
  }

  std::vector<Line> lines_;
  int saved_level_ = 0;
};

using Messages = std::vector<std::string>;

TEST_F(ClassifierTest, NoPolicyMakesEveryUrlAWorkUrl) {
  for (const std::optional<PolicyRules>& rules :
       {std::optional<PolicyRules>(), std::optional<PolicyRules>(PolicyRules())}) {
    for (const char* url : {"https://anything.test/", "mailto:a@b.test", "http:"}) {
      Classification result = Classify(rules, url);
      EXPECT_TRUE(result.is_work) << url;
      EXPECT_EQ(result.reason, ClassificationReason::kNoPolicy);
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0].severity, logging::LOG_ERROR);
      EXPECT_EQ(lines_[0].message, "No policy doc URLs found. Re-directing to Corvane.");
    }
  }
}

TEST_F(ClassifierTest, OnlyWebSchemesCanBeWorkUrls) {
  PolicyRules rules = Rules({Rule({"*", "*a*", "*corp.test*"})});
  for (const char* url : {"mailto:someone@corp.test", "file:///home/corp.test/a",
                          "ftp://corp.test/", "FTP://corp.test/", "corp.test/a", "//corp.test/a",
                          "javascript:corp.test", "http+x://corp.test/"}) {
    Classification result = Classify(rules, url);
    EXPECT_FALSE(result.is_work) << url;
    EXPECT_EQ(result.reason, ClassificationReason::kScheme) << url;
    EXPECT_TRUE(result.subject.empty());
    EXPECT_TRUE(lines_.empty()) << url;
  }
}

TEST_F(ClassifierTest, SchemeCaseDoesNotMatter) {
  PolicyRules rules = Rules({Rule({"*.corp.test/*"})});
  for (const char* url : {"https://intra.corp.test/", "HTTPS://intra.corp.test/",
                          "Http://intra.corp.test/", "ws://intra.corp.test/", "WS://intra.corp.test/",
                          "wSs://intra.corp.test/"}) {
    Classification result = Classify(rules, url);
    EXPECT_TRUE(result.is_work) << url;
    EXPECT_EQ(result.reason, ClassificationReason::kMatched) << url;
    EXPECT_EQ(result.subject, "intra.corp.test/") << url;
  }
}

TEST_F(ClassifierTest, HostAndPathCaseDoNotMatter) {
  PolicyRules rules = Rules({Rule({"*.CORP.test/App/*"})});
  Classification result = Classify(rules, "https://Intra.Corp.TEST/APP/Page");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.subject, "intra.corp.test/app/page/");
}

TEST_F(ClassifierTest, NonAsciiLettersOfTheUrlAreLowered) {
  // The URL is lowered as text; the pattern only by ASCII, after translation.
  PolicyRules lowered_pattern = Rules({Rule({"\xC3\xA9" "cole.corp.test/*"})});
  Classification result = Classify(lowered_pattern, "https://\xC3\x89" "COLE.corp.test/X");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.subject, "\xC3\xA9" "cole.corp.test/x/");

  PolicyRules upper_pattern = Rules({Rule({"\xC3\x89" "cole.corp.test/*"})});
  result = Classify(upper_pattern, "https://\xC3\x89" "COLE.corp.test/X");
  EXPECT_FALSE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kNoMatch);
}

TEST_F(ClassifierTest, PortNeverMatters) {
  PolicyRules rules = Rules({Rule({"intra.corp.test/app/*"})});
  for (const char* url : {"https://intra.corp.test/app/x", "https://intra.corp.test:8443/app/x",
                          "https://intra.corp.test:/app/x", "http://intra.corp.test:80/app/x"}) {
    Classification result = Classify(rules, url);
    EXPECT_TRUE(result.is_work) << url;
    EXPECT_EQ(result.subject, "intra.corp.test/app/x/") << url;
  }
  // An IPv6 literal keeps its colons; only the port goes.
  PolicyRules literal = Rules({Rule({"[[]::1[]]/*"})});
  Classification result = Classify(literal, "http://[::1]:8080/x");
  EXPECT_EQ(result.subject, "[::1]/x/");
  EXPECT_TRUE(result.is_work);
}

TEST_F(ClassifierTest, UserInformationStaysInTheSubject) {
  PolicyRules host_only = Rules({Rule({"corp.test/*"})});
  Classification result = Classify(host_only, "https://user:Secret@corp.test:8443/x");
  EXPECT_FALSE(result.is_work);
  EXPECT_EQ(result.subject, "user:secret@corp.test/x/");

  PolicyRules with_user = Rules({Rule({"*@corp.test/*"})});
  EXPECT_TRUE(Classify(with_user, "https://user:Secret@corp.test:8443/x").is_work);
}

TEST_F(ClassifierTest, QueryAndFragmentAreInTheSubjectBeforeTheFinalSlash) {
  PolicyRules rules = Rules({Rule({"other.test/*"})});
  EXPECT_EQ(Classify(rules, "https://corp.test?x=1").subject, "corp.test?x=1/");
  EXPECT_EQ(Classify(rules, "https://corp.test/p?x=1#Top").subject, "corp.test/p?x=1#top/");
  EXPECT_EQ(Classify(rules, "https://corp.test/p/#").subject, "corp.test/p/#/");
  EXPECT_EQ(Classify(rules, "https://corp.test/p/").subject, "corp.test/p/");

  // "corp.test/*" needs a slash right behind the host, which a bare query lacks.
  PolicyRules host = Rules({Rule({"corp.test/*"})});
  EXPECT_FALSE(Classify(host, "https://corp.test?x=1").is_work);
  // "?" is an operator in a pattern; a literal one needs escaping or a class.
  EXPECT_FALSE(Classify(Rules({Rule({"corp.test?x=1/"})}), "https://corp.test?x=1").is_work);
  EXPECT_TRUE(Classify(Rules({Rule({"corp.test[?]x=1/"})}), "https://corp.test?x=1").is_work);
}

TEST_F(ClassifierTest, SubjectsWithoutAHost) {
  PolicyRules rules = Rules({Rule({"nothing-matches"})});
  // Exactly "//" is kept; a longer string loses its leading "//".
  EXPECT_EQ(Classify(rules, "http://").subject, "//");
  EXPECT_EQ(Classify(rules, "http://:80").subject, "//");
  EXPECT_EQ(Classify(rules, "http:///path").subject, "/path/");
  EXPECT_EQ(Classify(rules, "http:/path").subject, "/path/");
  EXPECT_EQ(Classify(rules, "http:opaque").subject, "opaque/");
  EXPECT_EQ(Classify(rules, "http:?q").subject, "?q/");

  EXPECT_TRUE(Classify(Rules({Rule({"//"})}), "http://").is_work);
}

TEST_F(ClassifierTest, FirstMatchWinsAndLaterPatternsAreNotLogged) {
  PolicyRules rules = Rules({
      Rule({"other.test/*", "*.CORP.test/*"}),
      Rule({"*", "never.test/*"}),
  });
  Classification result = Classify(rules, "https://intra.corp.test/app");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kMatched);
  EXPECT_EQ(result.pattern, "*.CORP.test/*");
  // Patterns are logged as written, before translation and lower-casing.
  EXPECT_EQ(Logged(), (Messages{"Pattern : other.test/*", "Pattern : *.CORP.test/*"}));
  for (const Line& line : lines_) EXPECT_EQ(line.severity, logging::LOG_INFO);

  // A match in a later rule: every earlier pattern is logged in order.
  result = Classify(rules, "https://elsewhere.test/");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.pattern, "*");
  EXPECT_EQ(Logged(),
            (Messages{"Pattern : other.test/*", "Pattern : *.CORP.test/*", "Pattern : *"}));
}

TEST_F(ClassifierTest, NoMatchTriesAndLogsEveryPattern) {
  PolicyRules rules = Rules({Rule({"a.test/*", "b.test/*"}), Rule({"c.test/*"})});
  Classification result = Classify(rules, "https://d.test/");
  EXPECT_FALSE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kNoMatch);
  EXPECT_EQ(result.subject, "d.test/");
  EXPECT_EQ(Logged(), (Messages{"Pattern : a.test/*", "Pattern : b.test/*", "Pattern : c.test/*"}));
}

TEST_F(ClassifierTest, CatchAllPatternIsIgnoredSilently) {
  Classification result = Classify(Rules({Rule({"*/*"})}), "https://intra.corp.test/app/");
  EXPECT_FALSE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kNoMatch);
  EXPECT_TRUE(lines_.empty());

  result = Classify(Rules({Rule({"*/*", "*/*/"}), Rule({"*/*"})}), "https://intra.corp.test/app/");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.pattern, "*/*/");
  EXPECT_EQ(Logged(), (Messages{"Pattern : */*/"}));

  // Only the exact three bytes are reserved.
  EXPECT_TRUE(Classify(Rules({Rule({" */*"})}), "https:// a/b").is_work);
  EXPECT_TRUE(Classify(Rules({Rule({"*/**"})}), "https://a/b").is_work);
}

TEST_F(ClassifierTest, RulesWithoutPatternsAndNonStringPatternsAreSkipped) {
  PolicyRule no_patterns;
  no_patterns.has_patterns = false;
  no_patterns.patterns.push_back({true, "*"});
  PolicyRule mixed;
  mixed.has_patterns = true;
  mixed.patterns.push_back({false, "*"});
  mixed.patterns.push_back({true, "intra.corp.test/*"});
  Classification result = Classify(PolicyRules{no_patterns, mixed}, "https://intra.corp.test/x");
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.pattern, "intra.corp.test/*");
  EXPECT_EQ(Logged(), (Messages{"Pattern : intra.corp.test/*"}));

  // Rules exist but none has patterns: a policy that matches nothing.
  result = Classify(PolicyRules{no_patterns}, "https://intra.corp.test/x");
  EXPECT_FALSE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kNoMatch);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ClassifierTest, PatternWithoutTrailingPartNeverMatches) {
  PolicyRules rules = Rules({Rule({"intra.corp.test", "*.corp.test"})});
  EXPECT_FALSE(Classify(rules, "https://intra.corp.test").is_work);
  EXPECT_FALSE(Classify(rules, "https://intra.corp.test/").is_work);
}

TEST_F(ClassifierTest, ExpressionOperatorsInPatterns) {
  PolicyRules rules = Rules({Rule({"(intra|extra).corp.test/(app|web)/*", "^[a-z]+\\d?.corp.test/$"})});
  EXPECT_TRUE(Classify(rules, "https://EXTRA.corp.test/web/page").is_work);
  EXPECT_FALSE(Classify(rules, "https://other.corp.test/web/page").is_work);
  EXPECT_TRUE(Classify(rules, "https://host7.corp.test").is_work);
  EXPECT_FALSE(Classify(rules, "https://host77.corp.test").is_work);
  // Upper-case escapes act as lower-case ones: "\D" is "\d".
  EXPECT_TRUE(Classify(Rules({Rule({"host\\D.corp.test/"})}), "https://host7.corp.test").is_work);
}

TEST_F(ClassifierTest, TwoMegabyteUrls) {
  std::string path(2 * 1024 * 1024, 'p');
  std::string url = "https://INTRA.corp.test:8443/" + path + "?q=1";
  PolicyRules rules = Rules({Rule({"other.test/*", "*.corp.test/*"})});
  Classification result = Classify(rules, url);
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.subject, "intra.corp.test/" + path + "?q=1/");

  EXPECT_FALSE(Classify(Rules({Rule({"*.other.test/*", "*/x*"})}), url).is_work);
  EXPECT_TRUE(Classify(Rules({Rule({"(intra|extra).corp.test/p+[?]q=1/"})}), url).is_work);
  EXPECT_FALSE(Classify(Rules({Rule({"(intra|extra).corp.test/p+[?]q=2/"})}), url).is_work);
}

TEST_F(ClassifierTest, GivingUpIsAWorkUrlWithOneErrorLine) {
  std::string url = "https://" + std::string(64, 'a') + "c/";
  Classification result = Classify(Rules({Rule({"(a|aa)+/", "never"})}), url);
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kMatched);
  EXPECT_EQ(result.pattern, "(a|aa)+/");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].severity, logging::LOG_INFO);
  EXPECT_EQ(lines_[0].message, "Pattern : (a|aa)+/");
  EXPECT_EQ(lines_[1].severity, logging::LOG_ERROR);
  EXPECT_EQ(lines_[1].message,
            "Pattern matching gave up, treating URL as a work URL. Pattern : (a|aa)+/");
}

TEST_F(ClassifierTest, ReportModeStopsAtAnInvalidPattern) {
  PolicyRules rules = Rules({Rule({"other.test/*", "corp.test/(app", "*"})});
  lines_.clear();
  Classification result =
      ClassifyUrl(rules, "https://corp.test/app", InvalidPatternHandling::kReport);
  EXPECT_TRUE(result.is_work);
  EXPECT_EQ(result.reason, ClassificationReason::kInvalidPattern);
  EXPECT_EQ(result.pattern, "corp.test/(app");
  EXPECT_EQ(result.error, "missing closing parenthesis");
  EXPECT_EQ(result.error_offset, 15u);  // the end of "corp\.test/(app"
  EXPECT_EQ(Logged(), (Messages{"Pattern : other.test/*", "Pattern : corp.test/(app"}));

  // An earlier match means the broken pattern is never reached.
  result = ClassifyUrl(Rules({Rule({"corp.test/*", "("})}), "https://corp.test/app",
                       InvalidPatternHandling::kReport);
  EXPECT_EQ(result.reason, ClassificationReason::kMatched);
}

using ClassifierDeathTest = ClassifierTest;

TEST_F(ClassifierDeathTest, InvalidPatternEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PolicyRules rules = Rules({Rule({"other.test/*", "("})});
  EXPECT_DEATH(ClassifyUrl(rules, "https://corp.test/", InvalidPatternHandling::kAbort),
               "Invalid URL pattern");
  // Not reached when an earlier pattern matches.
  EXPECT_TRUE(Classify(Rules({Rule({"corp.test/*", "("})}), "https://corp.test/").is_work);
}

TEST_F(ClassifierDeathTest, SchemeAndColonAloneEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PolicyRules rules = Rules({Rule({"*"})});
  EXPECT_DEATH(ClassifyUrl(rules, "http:", InvalidPatternHandling::kAbort), "http:");
  EXPECT_DEATH(ClassifyUrl(rules, "WSS:", InvalidPatternHandling::kAbort), "WSS:");
  // The administrator's tool is told instead.
  Classification reported = ClassifyUrl(rules, "WSS:", InvalidPatternHandling::kReport);
  EXPECT_EQ(reported.reason, ClassificationReason::kSchemeOnly);
  EXPECT_TRUE(reported.is_work);
  // Other schemes are answered before the subject is built.
  EXPECT_EQ(Classify(rules, "mailto:").reason, ClassificationReason::kScheme);
}

}  // namespace
}  // namespace dispatcher
