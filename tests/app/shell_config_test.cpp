/*
 * Checks the fixed shell configuration that generate_context returns, with the product fields and
 * a main window and a microphone indicator window. It also checks the content security policy
 * built around a style nonce, and prepare_page, which inserts that policy as a meta tag and
 * replaces a nonce placeholder. Finally it checks build_config_on_thread, which runs a builder on
 * a thread of its own and ends the process with code 101 when the builder throws.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "app/shell_config.hpp"

namespace zemti {
namespace {

TEST(ShellConfig, Windows) {
  const ShellConfig c = generate_context();
  EXPECT_EQ(c.product_name, "Zemti");
  EXPECT_EQ(c.version, "0.1.13");
  EXPECT_EQ(c.identifier, "com.zemti.desktop");
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Zemti");
  // Comparing the pair reports width and height together in a single failure message.
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(480, 680));
  EXPECT_EQ(main.min_size, (std::pair(420, 560)));
  EXPECT_TRUE(main.centred && main.visible && main.focused && main.decorations && main.resizable);
  const auto& ind = c.windows[1];
  EXPECT_EQ(ind.label, "mic-indicator");
  EXPECT_EQ(ind.page, "mic-indicator.html");
  EXPECT_EQ(std::pair(ind.width, ind.height), std::pair(260, 108));
  EXPECT_TRUE(ind.transparent && ind.always_on_top && ind.skip_taskbar);
  EXPECT_FALSE(ind.visible || ind.focused || ind.decorations || ind.resizable || ind.takes_focus);
}

TEST(ShellConfig, PolicyAndNonce) {
  EXPECT_EQ(content_security_policy("abc"),
            "default-src 'self' zemti: zemti://app; img-src 'self' zemti: zemti://app data:; "
            "style-src 'self' 'unsafe-inline' 'nonce-abc'; font-src 'self' data:; "
            "connect-src 'self' zemti: zemti://app https://api.groq.com https://huggingface.co");
  const std::string a = new_style_nonce(), b = new_style_nonce();
  EXPECT_EQ(a.size(), 24u);
  // Two calls in a row differ, so the nonce is not a fixed value.
  EXPECT_NE(a, b);
}

TEST(ShellConfig, PreparedPages) {
  // The expected meta tag is built from the same policy with nonce N1, so each case shows only
  // where the tag lands.
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content=")" +
                           content_security_policy("N1") + R"(">)";
  // The tag goes right after the opening head tag, matched without regard to case or attributes. A
  // header tag is never taken for head, the tag goes first when there is no head, and every
  // placeholder is replaced.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<html><head><style nonce="__ZEMTI_STYLE_NONCE__">a{}</style></head></html>)",
       R"(<html><head>)" + meta + R"(<style nonce="N1">a{}</style></head></html>)"},
      {R"(<HTML><HEAD lang="en"><header></header>)", R"(<HTML><HEAD lang="en">)" + meta + "<header></header>"},
      {"<p>__ZEMTI_STYLE_NONCE__ __ZEMTI_STYLE_NONCE__</p>", meta + "<p>N1 N1</p>"},
      {"<header><head>", "<header><head>" + meta},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepare_page(in, "N1"), out) << in;
}

TEST(ShellConfig, BuiltOnItsOwnThread) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  const ShellConfig c = build_config_on_thread([&] {
    pthread_attr_t attr;
    // pthread_getattr_np reads the attributes of the running thread, so this reports the stack of
    // the thread that runs the builder.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return generate_context();
  });
  EXPECT_EQ(c.windows.size(), 2u);
  EXPECT_TRUE(other_thread);
  // 8 MiB is 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(ShellConfigDeathTest, FailedBuildEndsWith101) {
  // EXPECT_EXIT runs the call in a child process and matches the regex against its stderr, so the
  // exception text must be printed before the exit.
  EXPECT_EXIT(build_config_on_thread([]() -> ShellConfig { throw std::runtime_error("bad constant"); }),
              ::testing::ExitedWithCode(101), "bad constant");
}

}  // namespace
}  // namespace zemti
