#include "dispatcher/url.h"

#include <gtest/gtest.h>

#include <string>

namespace dispatcher {
namespace {

TEST(SplitUrlTest, SplitsEveryComponent) {
  UrlParts parts = SplitUrl("https://user:pw@intra.corp.test:8443/a/b?x=1&y=2#frag?/x");
  ASSERT_TRUE(parts.scheme);
  EXPECT_EQ(*parts.scheme, "https");
  ASSERT_TRUE(parts.authority);
  EXPECT_EQ(*parts.authority, "user:pw@intra.corp.test:8443");
  EXPECT_EQ(parts.path, "/a/b");
  ASSERT_TRUE(parts.query);
  EXPECT_EQ(*parts.query, "x=1&y=2");
  ASSERT_TRUE(parts.fragment);
  EXPECT_EQ(*parts.fragment, "frag?/x");
}

TEST(SplitUrlTest, AbsentAndEmptyComponentsDiffer) {
  UrlParts parts = SplitUrl("http:");
  ASSERT_TRUE(parts.scheme);
  EXPECT_EQ(*parts.scheme, "http");
  EXPECT_FALSE(parts.authority);
  EXPECT_EQ(parts.path, "");
  EXPECT_FALSE(parts.query);
  EXPECT_FALSE(parts.fragment);

  parts = SplitUrl("http://?#");
  ASSERT_TRUE(parts.authority);
  EXPECT_EQ(*parts.authority, "");
  ASSERT_TRUE(parts.query);
  EXPECT_EQ(*parts.query, "");
  ASSERT_TRUE(parts.fragment);
  EXPECT_EQ(*parts.fragment, "");
}

TEST(SplitUrlTest, SchemeNeedsAColonBeforeAnySlashQueryOrHash) {
  EXPECT_FALSE(SplitUrl("/usr/bin/firefox").scheme);
  EXPECT_FALSE(SplitUrl("a/b:c").scheme);
  EXPECT_FALSE(SplitUrl("?a:b").scheme);
  EXPECT_FALSE(SplitUrl(":nothing").scheme);
  EXPECT_EQ(SplitUrl(":nothing").path, ":nothing");
  ASSERT_TRUE(SplitUrl("mailto:someone@corp.test").scheme);
  EXPECT_EQ(SplitUrl("mailto:someone@corp.test").path, "someone@corp.test");
  EXPECT_FALSE(SplitUrl("mailto:someone@corp.test").authority);
}

TEST(SplitUrlTest, QueryEndsAtHashButFragmentKeepsEverything) {
  UrlParts parts = SplitUrl("//host/p?q#f#g?h");
  EXPECT_FALSE(parts.scheme);
  ASSERT_TRUE(parts.authority);
  EXPECT_EQ(*parts.authority, "host");
  EXPECT_EQ(*parts.query, "q");
  EXPECT_EQ(*parts.fragment, "f#g?h");
}

TEST(SplitUrlTest, HandlesTwoMegabyteUrls) {
  std::string path(2 * 1024 * 1024, 'p');
  std::string url = "https://intra.corp.test/" + path + "?q=" + path;
  UrlParts parts = SplitUrl(url);
  EXPECT_EQ(*parts.authority, "intra.corp.test");
  EXPECT_EQ(parts.path.size(), path.size() + 1);
  EXPECT_EQ(parts.query->size(), path.size() + 2);
  EXPECT_FALSE(parts.fragment);
}

TEST(IsWellFormedUrlTest, AcceptsUrlsAndRelativeReferences) {
  EXPECT_TRUE(IsWellFormedUrl("https://intra.corp.test/a/b?x=1#top"));
  EXPECT_TRUE(IsWellFormedUrl("file:///usr/bin/firefox"));
  EXPECT_TRUE(IsWellFormedUrl("/usr/bin/firefox"));
  EXPECT_TRUE(IsWellFormedUrl("relative/path"));
  EXPECT_TRUE(IsWellFormedUrl("file:///opt/My%20Browser/run"));
  EXPECT_TRUE(IsWellFormedUrl("x-custom+scheme.v1:opaque"));
  EXPECT_TRUE(IsWellFormedUrl("http://[::1]:8080/"));
  EXPECT_TRUE(IsWellFormedUrl("http://u:p@h/!$&'()*+,;=-._~"));
  EXPECT_TRUE(IsWellFormedUrl("?only=query"));
  EXPECT_TRUE(IsWellFormedUrl("#only-fragment?/"));
}

TEST(IsWellFormedUrlTest, RejectsWhatAUrlCannotHold) {
  EXPECT_FALSE(IsWellFormedUrl(""));
  EXPECT_FALSE(IsWellFormedUrl("/opt/My Browser/run"));
  EXPECT_FALSE(IsWellFormedUrl("file:///a%2"));
  EXPECT_FALSE(IsWellFormedUrl("file:///a%"));
  EXPECT_FALSE(IsWellFormedUrl("file:///a%zz"));
  EXPECT_FALSE(IsWellFormedUrl("http://h/<script>"));
  EXPECT_FALSE(IsWellFormedUrl("http://h/\"q\""));
  EXPECT_FALSE(IsWellFormedUrl("http://h/a\\b"));
  EXPECT_FALSE(IsWellFormedUrl("http://h/\xC3\xA9"));
  EXPECT_FALSE(IsWellFormedUrl(std::string("http://h/\0", 10)));
  EXPECT_FALSE(IsWellFormedUrl("http://h/#a#b"));
}

TEST(IsWellFormedUrlTest, SchemeMustBeValidWhenPresent) {
  EXPECT_FALSE(IsWellFormedUrl("1http://h/"));
  EXPECT_FALSE(IsWellFormedUrl("ht_tp://h/"));
  EXPECT_FALSE(IsWellFormedUrl(":no-scheme"));
  EXPECT_TRUE(IsWellFormedUrl("a1+-.:x"));
}

TEST(UrlWithoutSchemeAndPortTest, RemovesSchemeAndPortOnly) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://intra.corp.test/app/", "//intra.corp.test/app/"},
      {"https://intra.corp.test:8443/app/", "//intra.corp.test/app/"},
      {"https://intra.corp.test:/app/", "//intra.corp.test/app/"},
      {"https://intra.corp.test:8443", "//intra.corp.test"},
      {"https://user:secret@intra.corp.test:8443/p?q=1#f", "//user:secret@intra.corp.test/p?q=1#f"},
      {"https://user:secret@intra.corp.test/p", "//user:secret@intra.corp.test/p"},
      {"https://a@b@intra.corp.test:1/", "//a@b@intra.corp.test/"},
      {"http://[::1]:8080/x", "//[::1]/x"},
      {"http://[::1]/x", "//[::1]/x"},
      {"http://user:pw@[fe80::1%25en0]:80", "//user:pw@[fe80::1%25en0]"},
      {"https://intra.corp.test?x=1", "//intra.corp.test?x=1"},
      {"https://intra.corp.test#", "//intra.corp.test#"},
      {"HTTPS://Intra.Corp.Test/App", "//Intra.Corp.Test/App"},
      {"https://h/%7Euser/%2F%e9", "//h/%7Euser/%2F%e9"},
      {"http://", "//"},
      {"http://:80", "//"},
      {"http:///path", "///path"},
      {"http:/path", "/path"},
      {"http:path", "path"},
      {"http:?x=1", "?x=1"},
      {"http:#frag", "#frag"},
      // A "port" that is not a number stays: there is no port to remove.
      {"http://host:abc/", "//host:abc/"},
      {"http://[::1/", "//[::1/"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> rest = UrlWithoutSchemeAndPort(c.url);
    ASSERT_TRUE(rest) << c.url;
    EXPECT_EQ(*rest, c.expected) << c.url;
  }
}

TEST(UrlWithoutSchemeAndPortTest, NothingLeftIsNullopt) {
  EXPECT_FALSE(UrlWithoutSchemeAndPort("http:"));
  EXPECT_FALSE(UrlWithoutSchemeAndPort("HTTPS:"));
  EXPECT_FALSE(UrlWithoutSchemeAndPort(""));
}

TEST(UrlWithoutSchemeAndPortTest, KeepsTwoMegabyteUrlsWhole) {
  std::string path(2 * 1024 * 1024, 'x');
  std::optional<std::string> rest =
      UrlWithoutSchemeAndPort("https://intra.corp.test:443/" + path + "?q#f");
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "//intra.corp.test/" + path + "?q#f");
}

}  // namespace
}  // namespace dispatcher
