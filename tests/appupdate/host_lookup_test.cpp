// The name-server lookup against a real name server: a small one answering on 127.0.0.1:53 in a
// network and mount namespace of a child process, whose resolv.conf names it. Needs root (as the
// system suites do); skipped elsewhere.

#include "appupdate/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nbr::appupdate {
namespace {

constexpr uint16_t TypeA = 1;
constexpr uint16_t TypeAAAA = 28;

struct Record {
  uint16_t type;
  std::vector<uint8_t> data;  // rdata as sent, so a malformed length can be sent too
};

std::vector<uint8_t> v4(const char* text) {
  std::vector<uint8_t> out(4);
  inet_pton(AF_INET, text, out.data());
  return out;
}

std::vector<uint8_t> v6(const char* text) {
  std::vector<uint8_t> out(16);
  inet_pton(AF_INET6, text, out.data());
  return out;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The name of a query as dotted text, and where its question ends; npos when malformed.
size_t readQuestion(const uint8_t* p, size_t n, std::string& name) {
  size_t i = 12;
  while (i < n && p[i] != 0) {
    size_t len = p[i];
    if (len > 63 || i + 1 + len > n) return std::string::npos;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  return i + 5 <= n ? i + 5 : std::string::npos;  // the zero label, type and class
}

// Answers every query from `zone` until `stop`; a name ending in "truncated." gets an answer
// count its packet does not hold.
void serve(int fd, const std::map<std::string, std::vector<Record>>& zone, const std::atomic<bool>& stop) {
  uint8_t buf[512];
  while (!stop) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    std::string name;
    size_t end = readQuestion(buf, size_t(n), name);
    if (end == std::string::npos) continue;
    uint16_t qtype = uint16_t(buf[end - 4] << 8 | buf[end - 3]);
    std::vector<Record> answers;
    auto it = zone.find(name);
    if (it != zone.end())
      for (const Record& r : it->second)
        if (r.type == qtype) answers.push_back(r);
    std::vector<uint8_t> out(buf, buf + 2);          // the query's id
    put16(out, it == zone.end() ? 0x8183 : 0x8180);  // a response; NXDOMAIN for unknown names
    put16(out, 1);
    put16(out, uint16_t(answers.size() + (name.ends_with("truncated") ? 3 : 0)));
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), buf + 12, buf + end);
    for (const Record& r : answers) {
      put16(out, 0xC00C);  // the question's name
      put16(out, r.type);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      put16(out, uint16_t(r.data.size()));
      out.insert(out.end(), r.data.begin(), r.data.end());
    }
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

// Runs the lookups of `hosts` in a child with its own network and /etc/resolv.conf, the name
// server of `zone` at 127.0.0.1:53 (or none with `serverUp` false). One line per host, the
// addresses joined by ","; nullopt when the namespaces cannot be made here.
std::optional<std::vector<std::string>> lookUpInNamespace(const std::vector<std::string>& hosts,
                                                          const std::map<std::string, std::vector<Record>>& zone,
                                                          bool serverUp = true) {
  if (geteuid() != 0) return std::nullopt;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(77);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(77);
    char conf[] = "/tmp/nbr-resolv-XXXXXX";
    int cf = mkstemp(conf);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    if (cf < 0 || write(cf, text, sizeof text - 1) != ssize_t(sizeof text - 1)) _exit(77);
    close(cf);
    bool mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(conf);
    if (!mounted) _exit(77);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tick{0, 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (serverUp && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(77);
    std::atomic<bool> stop = false;
    std::thread server;
    if (serverUp) server = std::thread(serve, fd, std::cref(zone), std::cref(stop));
    std::string out;
    for (const std::string& host : hosts) {
      std::string line;
      for (const std::string& a : NameServerLookup(host)) line += (line.empty() ? "" : ",") + a;
      out += line + "\n";
    }
    stop = true;
    if (server.joinable()) server.join();
    if (write(pipeFds[1], out.data(), out.size()) != ssize_t(out.size())) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(got.substr(start, nl - start));
  return lines;
}

TEST(NameServerLookup, EveryAddressTheNameServerGives) {
  const std::map<std::string, std::vector<Record>> zone = {
      {"update.example.test",
       {{TypeA, v4("192.0.2.1")},
        {TypeA, v4("192.0.2.2")},
        {TypeA, v4("192.0.2.3")},
        {TypeAAAA, v6("2001:db8::1")},
        {TypeAAAA, v6("2001:db8::2")}}},
      // Records whose length does not fit their type are passed over, not read past.
      {"odd.example.test", {{TypeA, {1, 2, 3, 4, 5}}, {TypeA, v4("192.0.2.9")}, {TypeAAAA, {1, 2, 3}}}},
      {"empty.example.test", {}},
      {"truncated", {{TypeA, v4("192.0.2.7")}}},
  };
  auto got = lookUpInNamespace(
      {"update.example.test", "odd.example.test", "empty.example.test", "missing.example.test", "truncated"}, zone);
  if (!got) GTEST_SKIP() << "needs root and namespaces";
  const std::vector<std::string> want = {
      "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1,2001:db8::2",
      "192.0.2.9",
      "",
      "",
      "",  // the answer count promises more than the packet holds: nothing from it is trusted
  };
  EXPECT_EQ(*got, want);
}

TEST(NameServerLookup, NoNameServerGivesNothingPromptly) {
  auto started = std::chrono::steady_clock::now();
  auto got = lookUpInNamespace({"update.example.test"}, {}, false);
  if (!got) GTEST_SKIP() << "needs root and namespaces";
  EXPECT_EQ(*got, std::vector<std::string>{""});
  // Refused at once on loopback; the lookup's own limits bound a silent server to seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace nbr::appupdate
