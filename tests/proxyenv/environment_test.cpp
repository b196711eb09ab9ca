#include "proxyenv/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "common/process.h"

namespace nbr::proxyenv {
namespace {

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

bool hasName(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
}

TEST(ProxyVariables, Names) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "Https_Proxy", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
    EXPECT_TRUE(isProxyVariable(name)) << name;
  for (const char* name : {"HTTP_PROXY_USER", "XHTTP_PROXY", "FTP_PROXY", "SOCKS_PROXY", "PROXY", ""})
    EXPECT_FALSE(isProxyVariable(name)) << name;
  EXPECT_EQ(proxyVariables({"PATH=/bin", "all_proxy=socks5://h:1080/?a=b", "No_Proxy=", "HTTP_PROXY_USER=u"}),
            (std::vector<Variable>{{"all_proxy", "socks5://h:1080/?a=b"}, {"No_Proxy", ""}}));
}

TEST(ProxyVariables, RewriteTable) {
  const std::vector<Variable> snapshot = {{"http_proxy", "http://p:3128"}, {"NO_PROXY", "localhost,.lan"}};
  const std::vector<std::string> base = {"PATH=/bin", "HTTP_PROXY_USER=u"};
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool use;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"off removes",
       {"PATH=/bin", "http_proxy=http://p:3128", "HTTP_PROXY_USER=u", "NO_PROXY=localhost,.lan"},
       false,
       base},
      {"on restores names and values",
       base,
       true,
       {"PATH=/bin", "HTTP_PROXY_USER=u", "http_proxy=http://p:3128", "NO_PROXY=localhost,.lan"}},
      {"on replaces a changed value",
       {"PATH=/bin", "http_proxy=http://changed:1", "HTTP_PROXY_USER=u"},
       true,
       {"PATH=/bin", "HTTP_PROXY_USER=u", "http_proxy=http://p:3128", "NO_PROXY=localhost,.lan"}},
      {"added later is removed when off",
       {"PATH=/bin", "HTTP_PROXY_USER=u", "Https_Proxy=http://later:1"},
       false,
       base},
      {"added later is not restored when on",
       {"PATH=/bin", "HTTP_PROXY_USER=u", "ALL_PROXY=socks5://later:1", "HTTP_PROXY=http://later:2"},
       true,
       {"PATH=/bin", "HTTP_PROXY_USER=u", "http_proxy=http://p:3128", "NO_PROXY=localhost,.lan"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteEnvironment(c.entries, snapshot, c.use), c.want) << c.name;
}

// Runs `body` in a forked child (the start-up state is per process); its text is the failures.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string failures = body();
    (void)!write(fds[1], failures.data(), failures.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not exit cleanly";
  return out;
}

// What a real child process started with childEnvironment() receives.
std::vector<std::string> childSees() {
  auto r = common::runProcess(common::Context::background(), {{"/usr/bin/env"}, childEnvironment()});
  std::vector<std::string> lines;
  if (!r) return lines;
  size_t pos = 0;
  for (size_t nl; (nl = r->output.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(r->output.substr(pos, nl - pos));
  return lines;
}

TEST(ProcessEnvironment, StartedWithTheSwitchOff) {
  std::string failures = inChild([] {
    std::string f;
    auto check = [&f](bool ok, const char* what) {
      if (!ok) f += std::string(what) + "\n";
    };
    setenv("http_proxy", "http://user:secret@p:3128", 1);
    setenv("No_Proxy", "localhost", 1);
    setenv("NBR_KEEP", "1", 1);
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("all_proxy");
    captureStartup();
    ApplyProcessEnvironment(false);
    check(getenv("http_proxy") == nullptr && getenv("No_Proxy") == nullptr, "start-up off leaves the variables");
    check(getenv("NBR_KEEP") != nullptr, "start-up removed an unrelated variable");
    auto seen = childSees();
    check(has(seen, "NBR_KEEP=1") && !hasName(seen, "http_proxy"), "child environment after start-up off");
    check(startupProxyConfig().httpProxy == "http://user:secret@p:3128", "start-up configuration");
    check(startupProxyConfig().noProxy.empty(), "No_Proxy is neither NO_PROXY nor no_proxy");

    // Some other code sets a proxy variable after start; it is never passed on.
    setenv("HTTPS_PROXY", "http://later:1", 1);
    ApplyProcessEnvironment(true);
    seen = childSees();
    check(has(seen, "http_proxy=http://user:secret@p:3128") && has(seen, "No_Proxy=localhost"),
          "switch on restores the snapshot with original names");
    check(!hasName(seen, "HTTPS_PROXY"), "a variable set after start reached a child");
    check(getenv("http_proxy") == nullptr, "a later application changed the real environment");
    ApplyProcessEnvironment(false);
    seen = childSees();
    check(!hasName(seen, "http_proxy") && !hasName(seen, "No_Proxy") && has(seen, "NBR_KEEP=1"), "switch off again");
    check(startupSnapshot().size() == 2, "snapshot changed");
    return f;
  });
  EXPECT_EQ(failures, "");
}

TEST(ProcessEnvironment, StartedWithTheSwitchOn) {
  std::string failures = inChild([] {
    std::string f;
    setenv("HTTPS_PROXY", "http://s:1", 1);
    setenv("https_proxy", "http://ignored:2", 1);
    captureStartup();
    // A change before the first application is not in the snapshot.
    setenv("HTTPS_PROXY", "http://changed:3", 1);
    ApplyProcessEnvironment(true);
    const char* v = getenv("HTTPS_PROXY");
    if (!v || std::string(v) != "http://s:1") f += "start-up on did not restore HTTPS_PROXY\n";
    if (startupProxyConfig().httpsProxy != "http://s:1") f += "start-up configuration\n";
    auto seen = childSees();
    if (!has(seen, "HTTPS_PROXY=http://s:1") || !has(seen, "https_proxy=http://ignored:2")) f += "child on\n";
    return f;
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace nbr::proxyenv
