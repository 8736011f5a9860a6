// URL text as a browser's address parser reads it: what passes, in which
// ASCII form the browser is handed it, and what is refused. The end-to-end
// suites open the common forms in real tabs; these are the corners.
#include <gtest/gtest.h>

#include "platform/browser_url.h"

namespace appex {
namespace {

using namespace std::literals;

TEST(BrowserURLTest, AbsoluteURLsPassInTheirASCIIForm) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"https://example.com/a#b#c", "https://example.com/a#b%23c"},
      {"  http://example.com/x y\t\n ", "http://example.com/x%20y"},
      {"HTTP://user:pa@ss@example.com:8080/", "http://user:pa%40ss@example.com:8080/"},
      {"http:example.com\\a\\b?c\\d", "http://example.com/a/b?c%5Cd"},
      {"https://Bücher.Example/straße", "https://xn--bcher-kva.example/stra%C3%9Fe"},
      {"https://faß.de/", "https://xn--fa-hia.de/"},
      {"http://[2001:db8::1]:81/?q=%41%zz", "http://[2001:db8::1]:81/?q=%41%25zz"},
      {"https:///path", "https://path"},
      {"http://x/a\0b<c>"sv, "http://x/a%00b%3Cc%3E"},
      {"about:blank", "about:blank"},
      {"file:///tmp/a%20b", "file:///tmp/a%20b"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [text, loaded] : cases) EXPECT_EQ(browserURL(text), std::optional<std::string>(loaded)) << text;
}

TEST(BrowserURLTest, WhatIsNoAbsoluteURLIsRefused) {
  for (const char* text : {"", "   ", "not a url", "index.html", "/index.html", "//example.com/", "1http://x/",
                           "http://", "http://exa mple.com/", "http://example.com:80a/", "http://x:65536/",
                           "http://[::1/", "http://[::g]/", "http://\xe2\x80\xae.example/"}) {
    EXPECT_EQ(browserURL(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace appex
